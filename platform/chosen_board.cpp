#include "chosen_board.h"

bool ChosenBoard::spi_open(const SpiConfig &config, Message &failure)
{
    bool by_name = config.device != nullptr && *config.device != '\0';
    if (!by_name && is_bcm2835_family(Compatible(system_, device_tree_)))
        chosen_ = &bcm2835_;
    else
        chosen_ = &spidev_;
    return chosen_->spi_open(config, failure);
}
