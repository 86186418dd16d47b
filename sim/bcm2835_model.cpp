/*
 * Models the bcm2835 library's calls on top of the simulation's pins and reader. The setters only
 * record what the controller was told; spi_transfern turns that record into a frame length, a
 * clock and a verdict from wired(), and hands the bytes to the simulation. init has to succeed
 * before pins or settings take effect, and spi_begin before wired() can hold.
 */
#include "bcm2835_model.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace sim {

namespace {

constexpr uint8_t BCM2835_GPIO_PINS = 54;
constexpr uint8_t SPI0_FIRST_PIN = 7, SPI0_LAST_PIN = 11;   // CE1, CE0, MISO, MOSI, SCLK
constexpr uint8_t SPI0_CE0 = 8;
constexpr uint64_t DIVIDER_ZERO = 65536;

// Bit i moves to bit 7 - i: 0xB0 becomes 0x0D.
uint8_t reverse_bits(uint8_t b)
{
    uint8_t r = 0;
    for (int i = 0; i < 8; i++)
        r = static_cast<uint8_t>(r | ((b >> i) & 1) << (7 - i));
    return r;
}

} // namespace

int Bcm2835Model::init()
{
    if (sim_.init_fails || sim_.soc.core_clock_khz == 0) {
        std::fprintf(stderr, "bcm2835_init: Unable to open /dev/mem: Permission denied\n");
        return 0;
    }
    // A strict kernel refuses the block that the library maps.
    if (sim_.mem_refused || sim_.mem_strict) {
        std::fprintf(stderr, "bcm2835_init: mmap failed: Operation not permitted\n");
        // Remembered although init fails, so that a caller who carries on regardless is stopped by
        // reach_spi0.
        spi0_unmapped_ = true;
        return 0;
    }
    // Not root: /dev/gpiomem, the GPIO alone.
    spi0_unmapped_ = sim_.gpiomem;
    initialised_ = true;
    return 1;
}

void Bcm2835Model::reach_spi0(const char *call) const
{
    if (!spi0_unmapped_)
        return;
    std::fprintf(stderr, "bcm2835 model: %s without SPI0 mapped: the library would write through a mapping "
                         "that does not exist\n", call);
    std::abort();
}

void Bcm2835Model::gpio_fsel(uint8_t pin, uint8_t mode)
{
    if (initialised_ && pin < BCM2835_GPIO_PINS)
        sim_.pin_function[pin] = mode;
}

void Bcm2835Model::gpio_write(uint8_t pin, uint8_t level)
{
    if (initialised_ && pin < BCM2835_GPIO_PINS)
        sim_.set_pin(pin, level);
}

// Takes the SPI0 pins and clears the controller: mode 0, chip select 0,
// active low.
int Bcm2835Model::spi_begin()
{
    // Reports failure to the caller instead of going through reach_spi0, so a process with the
    // GPIO alone can find out and stop here. On success the bit order and divider keep their
    // earlier values.
    if (!initialised_ || spi0_unmapped_)
        return 0;
    for (uint8_t pin = SPI0_FIRST_PIN; pin <= SPI0_LAST_PIN; pin++)
        sim_.pin_function[pin] = GPIO_FSEL_ALT0;
    spi_begun_ = true;
    data_mode_ = SPI_MODE0;
    chip_select_ = SPI_CS0;
    ce0_active_ = CS_ACTIVE_LOW;
    return 1;
}

void Bcm2835Model::spi_setBitOrder(uint8_t order)
{
    // Touches no register, so it needs neither init nor the mapping.
    bit_order_ = order;
}

void Bcm2835Model::spi_setDataMode(uint8_t mode)
{
    reach_spi0("bcm2835_spi_setDataMode");
    if (initialised_)
        data_mode_ = mode;
}

void Bcm2835Model::spi_setClockDivider(uint16_t divider)
{
    reach_spi0("bcm2835_spi_setClockDivider");
    // Traced before the check, so a call that has no effect shows up too.
    sim_.trace("spi-divider " + std::to_string(divider));
    if (initialised_)
        divider_ = divider;
}

void Bcm2835Model::spi_chipSelect(uint8_t cs)
{
    reach_spi0("bcm2835_spi_chipSelect");
    if (initialised_)
        chip_select_ = cs;
}

void Bcm2835Model::spi_setChipSelectPolarity(uint8_t cs, uint8_t active)
{
    reach_spi0("bcm2835_spi_setChipSelectPolarity");
    if (initialised_ && cs == SPI_CS0)
        ce0_active_ = active;
}

// Starts at CE0, so GPIO 7 (CE1) may serve as an ordinary pin. Bit order is left out because it
// garbles the bytes without cutting the chip off.
bool Bcm2835Model::wired() const
{
    bool pins = true;
    for (uint8_t pin = SPI0_CE0; pin <= SPI0_LAST_PIN; pin++)
        pins = pins && sim_.pin_function[pin] == GPIO_FSEL_ALT0;
    return initialised_ && spi_begun_ && pins && data_mode_ == SPI_MODE0 && chip_select_ == sim_.reader_chip_select &&
           ce0_active_ == CS_ACTIVE_LOW;
}

void Bcm2835Model::spi_transfern(char *buf, uint32_t len)
{
    reach_spi0("bcm2835_spi_transfern");
    uint8_t *bytes = reinterpret_cast<uint8_t *>(buf);
    // Clears the lowest bit: 65 acts as 64, and 1 becomes 0, thus 65536.
    uint64_t divisor = divider_ & ~1u;
    if (divisor == 0)
        divisor = DIVIDER_ZERO;
    // The library's default core clock where the board has none to divide.
    uint64_t core_hz = (sim_.core_clock_khz != 0 ? sim_.core_clock_khz : 250000) * 1000ull;
    // Two bytes at divider 64 and 250 MHz: 2 x 8 x 64 cycles last 4096 ns.
    uint64_t duration_ns = static_cast<uint64_t>(len) * 8 * divisor * 1000000000u / core_hz;

    // Least significant bit first: the chip sees and answers every byte mirrored.
    bool mirrored = bit_order_ != SPI_BIT_ORDER_MSBFIRST;
    // A copy, since the answer is written over the caller's buffer.
    std::vector<uint8_t> mosi(bytes, bytes + len);
    if (mirrored)
        for (uint8_t &b : mosi)
            b = reverse_bits(b);
    sim_.frame(mosi.data(), bytes, len, duration_ns, core_hz / divisor, wired());
    if (mirrored)
        for (uint32_t i = 0; i < len; i++)
            bytes[i] = reverse_bits(bytes[i]);
}

} // namespace sim
