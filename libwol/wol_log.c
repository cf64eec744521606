/*
 * Formats libwol's messages and hands each one to the installed handler, or to stderr when none is
 * set.
 */
#define _GNU_SOURCE
#include "wol_log.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

static _Atomic(wol_log_handler) current_handler;

void wol_set_log_handler(wol_log_handler handler)
{
    current_handler = handler;
}

void wol_log(enum wol_log_level level, int errnum, const char *format, ...)
{
    char message[512];
    va_list args;
    va_start(args, format);
    /* Longer text is cut to 511 bytes plus the NUL; a formatting error leaves an empty message. */
    int used = vsnprintf(message, sizeof message, format, args);
    va_end(args);
    if (used < 0)
        message[0] = '\0';
    if (errnum != 0) {
        char buffer[256];
        /* The GNU strerror_r: thread-safe, returns the text (maybe not in buffer). */
        const char *text = strerror_r(errnum, buffer, sizeof buffer);
        size_t length = strlen(message);
        snprintf(message + length, sizeof message - length, "%s%s", length > 0 ? ": " : "", text);
    }

    /* Read once into a local, so the NULL check and the call use the same value even if another
       thread sets a new handler meanwhile. */
    wol_log_handler handler = current_handler;
    if (handler != NULL)
        handler(level, message);
    else
        fprintf(stderr, "%s: %s\n", program_invocation_short_name, message);
}
