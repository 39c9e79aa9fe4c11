// The UI dispatcher and the command handlers it calls. Handlers run after the
// dispatcher's acknowledge; each either answers at once or starts a runner
// and makes it the current task.
#pragma once

struct ProxyServer;
struct UmpClient;

constexpr int kMaxUiTokens = 64;

void handleRequest(ProxyServer* server, char* text);

// Reads text with "%d"; on failure replies "非法%s '%s'" and returns false.
bool parseIntArg(ProxyServer* server, const char* what, const char* text, int* out);
// Copies into destination (128 bytes) everything before the count-th
// occurrence of separator[0], counted from the end of text.
void extractSubstring(const char* text, const char* separator, int count, char* destination);

// Answer for a command whose handler has not been built yet.
void reportNotAvailable(ProxyServer* server);

// Measurement and RF test commands.
void handleCheckRequest(ProxyServer* server, char** tokens, int count);
void handleMeasureRequest(ProxyServer* server, char** tokens, int count);
void handleStartRequest(ProxyServer* server, char** tokens, int count);
void handleStopRequest(ProxyServer* server, char** tokens, int count);
void handlePrepareRequest(ProxyServer* server, char** tokens, int count);
// Analyzer probes "ta1", "ta2", "ta3": no reply at all.
void handleAnalyzerProbe(ProxyServer* server, char** tokens, int count);

// Device administration commands.
void handleTestRequest(ProxyServer* server, char** tokens, int count);
void handleRegisterRequest(ProxyServer* server, char** tokens, int count);
void handleLoadRequest(ProxyServer* server, char** tokens, int count);
void handleSaveRequest(ProxyServer* server, char** tokens, int count);
void handleUpgradeRequest(ProxyServer* server, char** tokens, int count);
void handleCpuidRequest(ProxyServer* server, UmpClient* target, const char* name);
void handleGetSnRequest(ProxyServer* server, const char* session, UmpClient* target, const char* what);
void handleGetPropRequest(ProxyServer* server, UmpClient* target, const char* page, const char* tag);
void handleSetPropRequest(ProxyServer* server, UmpClient* target, const char* page, const char* tag, const char* data,
                          const char* length);
void handleAddRequest(ProxyServer* server, char** tokens, int count);
void handleResetRequest(ProxyServer* server, char** tokens, int count);
// "clean", "cleardevicesn", "reboot", "led", "gpio", "extopen", "channel", "bypass".
void handleAdminRequest(ProxyServer* server, char** tokens, int count);

// Help text and property catalogue.
void handleHelpRequest(ProxyServer* server, char** tokens, int count);
void handlePropCatalogue(ProxyServer* server, char** tokens, int count);
