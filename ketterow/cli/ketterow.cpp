/*
 * ketterow.cpp - the program ketterow: the administrator's command-line
 * tool (ketterow.h).
 */
#include "ketterow.h"

int main(int argc, char **argv)
{
    return KetterowMain(argc, argv);
}
