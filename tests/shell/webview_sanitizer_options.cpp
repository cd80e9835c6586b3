// WebKit's JavaScriptCore trips UBSan's vptr check inside shared_ptr helpers it shares with us.
extern "C" const char* __ubsan_default_options() { return "suppressions=" TOLVARIN_UBSAN_SUPPRESSIONS; }
