/*
 * Provides the two build-fixed strings, each defaulting unless the build defines its macro, as
 * function-local statics built on first use.
 */
#include "JingleConstants.h"

#ifndef CORVANE_CAPS_NODE
#define CORVANE_CAPS_NODE "http://corvane.com/connect/caps"
#endif
#ifndef CORVANE_DISCO_DOMAIN
#define CORVANE_DISCO_DOMAIN ""
#endif

namespace buzz {

const std::string& CorvaneCapsNode() {
  static const std::string node(CORVANE_CAPS_NODE);
  return node;
}

const std::string& CorvaneDiscoDomain() {
  static const std::string domain(CORVANE_DISCO_DOMAIN);
  return domain;
}

}  // namespace buzz
