// A library with a reference that no loaded object provides: it maps only with
// lazy binding, and fails when every symbol must be bound at load time.
extern "C" int qxlTestNowhere();
extern "C" int qxlTestCallsNowhere() { return qxlTestNowhere(); }
