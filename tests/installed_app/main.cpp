// An application built against an installed VelmoraOutside, with nothing of the build folder:
//
//   installed_app NAME
//       Prints the helper's bundle identifier, the real home folder and the size of the file
//       NAME in it, as the helper's file queries see them; exit 1 when there is no such file.
#include <iostream>

#include "VelmoraOutside/BuildSettings.h"
#include "VelmoraOutside/HelperWork.h"
#include "VelmoraOutside/Outside.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const std::string home = Outside::home();
  const auto info = HelperWork::stat(home + "/" + argv[1]);
  if (!info) return 1;
  std::cout << VelmoraBuild::helperBundleID << " " << home << " " << info->size << "\n";
}
