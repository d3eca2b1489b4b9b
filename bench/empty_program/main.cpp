// A program that does nothing, linked with the same libraries as the helper: what starting a
// program with those libraries costs before any of its own code runs.
int main() {}
