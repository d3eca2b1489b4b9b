// A library that tests make the peer client load: it holds code and nothing else.
extern "C" int velmoraTestLibrary();

extern "C" int velmoraTestLibrary() {
  return 42;
}
