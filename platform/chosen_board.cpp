/*
 * Settles which back end drives the bus at the moment it is opened; chosen_ then carries the
 * board's later bus and pin calls.
 */
#include "chosen_board.h"

#include <cstdio>
#include <cstring>

namespace {

// How many /sys/class/spi_master/spiN are looked at.
constexpr unsigned SPI_CONTROLLERS_SCANNED = 64;

} // namespace

bool kernel_owns_spi0(System &system)
{
    if (spi0_node_enabled(system))
        return true;
    for (unsigned n = 0; n < SPI_CONTROLLERS_SCANNED; n++) {
        char path[64];
        std::snprintf(path, sizeof path, "/sys/class/spi_master/spi%u/device", n);
        // The controller's device: a link to its platform device, such as
        // ../../../3f204000.spi.
        char target[256];
        ssize_t length = system.readlink(path, target, sizeof target - 1);
        // Controller numbers may have gaps, so a missing one does not end the scan.
        if (length < 0)
            continue;
        // readlink adds no terminator; the size passed above keeps a byte free for it.
        target[length] = '\0';
        const char *slash = std::strrchr(target, '/');
        if (is_spi0_device(slash != nullptr ? slash + 1 : target))
            return true;
    }
    return false;
}

bool ChosenBoard::spi_open(const SpiConfig &config, SpiFailure &failure)
{
    bool by_name = config.device != nullptr && *config.device != '\0';
    if (!by_name && !kernel_owns_spi0(system_) && is_bcm2835_family(Compatible(system_, device_tree_)))
        chosen_ = &bcm2835_;
    else
        chosen_ = &spidev_;
    // The choice stands even when opening fails: the other back end is not tried.
    return chosen_->spi_open(config, failure);
}
