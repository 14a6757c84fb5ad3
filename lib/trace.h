// The process-wide trace log.
#pragma once

struct DadAraHandle;

void QTraceInit(DadAraHandle *handle);
void QTraceNameInit(const char *instance);
void QTraceShutdown();
void QTraceMessage(const char *text);
void QTraceMessageArgs(const char *format, ...) __attribute__((format(printf, 1, 2)));
const char *GetDadAraLogPath(const char *instance);
