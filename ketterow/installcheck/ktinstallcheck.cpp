/*
 * ktinstallcheck.cpp - the program ktinstallcheck: the installation check
 * (installcheck.h).
 */
#include "installcheck.h"

int main(int argc, char **argv)
{
    return InstallCheckMain(argc, argv);
}
