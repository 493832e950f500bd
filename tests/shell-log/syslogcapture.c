// Stands in for syslog(3) in a program under test: every message is appended, one per line
// as "<priority> <text>", to the file named by ZVX_SYSLOG_CAPTURE. Loaded with LD_PRELOAD.
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

static void capture(int priority, const char *format, va_list args)
{
    const char *path = getenv("ZVX_SYSLOG_CAPTURE");
    if (!path)
        return;
    FILE *f = fopen(path, "a");
    if (!f)
        return;
    fprintf(f, "%d ", priority);
    vfprintf(f, format, args);
    fputc('\n', f);
    fclose(f);
}

void openlog(const char *ident, int option, int facility)
{
    (void)ident;
    (void)option;
    (void)facility;
}

void closelog(void) {}

void syslog(int priority, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    capture(priority, format, args);
    va_end(args);
}

// What _FORTIFY_SOURCE turns syslog() into.
void __syslog_chk(int priority, int flag, const char *format, ...)
{
    (void)flag;
    va_list args;
    va_start(args, format);
    capture(priority, format, args);
    va_end(args);
}
