// A small library that the library-loading tests map at run time.
extern "C" int qxlTestAnswer() { return 42; }
