// The tagwatch program: the daemon on the Raspberry Pi's own peripherals.

#include "bcm2835_board.h"
#include "main.h"

int main(int argc, char **argv)
{
    static Bcm2835Board board;
    set_board(board);
    return tagwatch_main(argc, argv);
}
