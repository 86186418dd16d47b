// tagwatch: the daemon on a real board.  The back end that drives the reader
// is chosen at start-up from SPI_DEVICE= and the device tree (ChosenBoard):
// the BCM2835's own SPI0 through the bcm2835 library, or Linux spidev.

#include "bcm2835_library.h"
#include "chosen_board.h"
#include "main.h"
#include "system.h"

#include <cstdio>

int main(int argc, char **argv)
{
    if (!fill_standard_streams()) {
        std::perror("tagwatch: /dev/null");
        return 1;
    }
    static LinuxSystem system;
    static LibBcm2835 library;
    static ChosenBoard board(system, library);
    set_board(board);
    return tagwatch_main(argc, argv);
}
