/* Where libwol's messages go. Without a handler they are written to stderr the
 * way warn(3) and warnx(3) write them; a program with a log of its own installs
 * a handler and gets each message with its level, without the program name. */
#ifndef LIBWOL_WOL_LOG_H
#define LIBWOL_WOL_LOG_H

#ifdef __cplusplus
extern "C" {
#endif

enum wol_log_level {
    /* A fact about the host's network that the caller handles (no default
     * route, a router not in the ARP table) or a discovery result. */
    WOL_LOG_INFO = 0,
    /* An operation failed: a table could not be opened, a packet not sent. */
    WOL_LOG_ERROR = 1,
};

typedef void (*wol_log_handler)(enum wol_log_level level, const char *message);

/* Installs the handler; NULL restores stderr. Any thread; the handler is called
 * on whichever thread calls into libwol, so it must be thread-safe itself. */
void wol_set_log_handler(wol_log_handler handler);

/* One message: printf-style; a non-zero errnum adds ": " and the system's
 * text for it, as warn(3) does. */
void wol_log(enum wol_log_level level, int errnum, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

#ifdef __cplusplus
}
#endif

#endif
