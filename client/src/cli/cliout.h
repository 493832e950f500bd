#pragma once
// What a headless command answers: plain lines (or one JSON document with --json) on
// standard output, without the log prefix; its errors as plain lines on standard error. The
// same text is kept in the log file; the terminal sees it once. Log lines stay on standard
// error with their prefix.
//
// GUI thread only.

#include <QJsonObject>
#include <QJsonValue>
#include <QString>

namespace cli {

// --json: answers and errors are JSON.
void setJsonOutput(bool on);
bool jsonOutput();

// One or more lines for the person (people output only; ignored with --json).
void print(const QString &text);
// A whole JSON document (an array or an object), indented, on standard output.
void printJson(const QJsonValue &value);
// Bytes already formatted as a JSON document, on standard output.
void printRaw(const QByteArray &json);
// The kind of an error, stable for scripts: its name is the "code" of the JSON error.
enum class ErrorCode { Usage, NotFound, Ambiguous, Unsupported, Refused, Timeout, Busy, Io, Interrupted };
// "usage", "not_found", "ambiguous", "unsupported", "refused", "timeout", "busy", "io",
// "interrupted".
QString errorCodeName(ErrorCode code);

// An error, message without the "Error: " prefix; hint is what to do next, if anything.
// People: one line "Error: <message>. <hint>" on standard error, without the log prefix.
// --json: {"error": "<message>", "code": "<code>"} (and "hint" when there is one) on standard
// output for the first error of the run; later ones are only logged so that standard output
// stays one JSON document.
void printError(ErrorCode code, const QString &message, const QString &hint = {});
// The plain line and the JSON object of an error, for those who write them themselves.
QString errorLine(const QString &message, const QString &hint);
QJsonObject errorJson(ErrorCode code, const QString &message, const QString &hint);
// The code of the first error printed in this run.
ErrorCode firstErrorCode();
// A hint after an error or an empty answer: "Hint: ..." on standard error; logged only with
// --json.
void printHint(const QString &text);

// Whether an error has been printed in this run.
bool errorPrinted();
// Forgets the errors printed so far. For tests.
void resetForTest();

} // namespace cli
