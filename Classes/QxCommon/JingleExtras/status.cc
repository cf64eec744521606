/*
 * Status's special members, all defaulted, defined out of line.
 */
#include "status.h"

namespace buzz {

Status::Status() = default;
Status::Status(const Status&) = default;
Status::Status(Status&&) noexcept = default;
Status& Status::operator=(const Status&) = default;
Status& Status::operator=(Status&&) noexcept = default;
Status::~Status() = default;

}  // namespace buzz
