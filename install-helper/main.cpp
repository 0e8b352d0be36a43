// qxpInstallHelper: see QXPInstallHelper.h and docs/install-helper.md.
#include "QXPInstallHelper.h"

int main(int argc, char** argv) { return QXP::InstallHelper::run(argc, argv); }
