// Sanitizer settings for the test programs that run GTK and WebKit in-process.
//
// GTK, fontconfig and WebKit keep process-wide caches that they never free; and see
// gtk_sanitizer.supp for the one check that misreads WebKit's objects.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig\nleak:libgtk-3\nleak:libgdk-3\nleak:libwebkit2gtk\nleak:libjavascriptcoregtk\n"
         "leak:libglib-2.0\nleak:libgobject-2.0\nleak:libgio-2.0\nleak:libpango\nleak:libcairo\nleak:libharfbuzz\n"
         "leak:libatk\nleak:libayatana\nleak:libdbusmenu\n";
}

extern "C" const char* __ubsan_default_options() { return "suppressions=" TOLVO_UBSAN_SUPPRESSIONS; }
