#include "launcher/launcher.hpp"

int main(int argc, char** argv) { return k418::launcher::run(argc, argv); }
