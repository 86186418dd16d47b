/*
 * Joins the simulation, the two hardware models and the board that chooses between them into one
 * object behind the Board interface. Board calls go to the ChosenBoard, which works on the models,
 * and these in turn run on the one Simulation they share. Tags, time, files and recorded frames
 * bypass the back ends and go straight to that Simulation, so tests can act on the same state that
 * a driver is using.
 */
#include "sim_board.h"

#include "bcm2835_model.h"
#include "chosen_board.h"
#include "linux_model.h"
#include "simulation.h"
#include "tag.h"

namespace sim {

// The order of the members matters: the models take a reference to sim and chosen takes references
// to both models, so each must be built after what it refers to. Destruction runs the other way
// round.
struct SimBoard::State {
    explicit State(const Scenario &scenario) : sim(scenario) {}

    Simulation sim;
    Bcm2835Model bcm2835{sim};
    LinuxModel devices{sim};
    ChosenBoard chosen{devices, bcm2835};
};

SimBoard::SimBoard() : SimBoard(Scenario{}) {}

SimBoard::SimBoard(const Scenario &scenario) : state_(std::make_unique<State>(scenario))
{
    // on_end is looked up when the end comes, so it may be set or changed after construction. An
    // empty std::function would throw if called, hence the test.
    state_->sim.on_end = [this] {
        if (on_end)
            on_end();
    };
}

SimBoard::~SimBoard() = default;

bool SimBoard::spi_open(const SpiConfig &config, SpiFailure &failure)
{
    return state_->chosen.spi_open(config, failure);
}

SpiBus SimBoard::spi_bus() const
{
    return state_->chosen.spi_bus();
}

void SimBoard::spi_set_speed(uint32_t speed_khz)
{
    state_->chosen.spi_set_speed(speed_khz);
}

void SimBoard::spi_transfer(uint8_t *buf, size_t len)
{
    state_->chosen.spi_transfer(buf, len);
}

PinResult SimBoard::gpio_open(Output output, const PinConfig &pin, Message &reason)
{
    return state_->chosen.gpio_open(output, pin, reason);
}

void SimBoard::gpio_set(Output output, uint8_t level)
{
    state_->chosen.gpio_set(output, level);
}

void SimBoard::sleep_us(uint32_t usec)
{
    state_->chosen.sleep_us(usec);
}

uint64_t SimBoard::monotonic_ns()
{
    return state_->chosen.monotonic_ns();
}

void SimBoard::syslog(int priority, const char *message)
{
    state_->chosen.syslog(priority, message);
}

void SimBoard::add_tag(const TagSpec &tag)
{
    state_->sim.add_tag(tag);
}

void SimBoard::enter(const std::string &name)
{
    state_->sim.enter(name);
}

void SimBoard::leave(const std::string &name)
{
    state_->sim.leave(name);
}

uint64_t SimBoard::now_ns() const
{
    return state_->sim.now();
}

void SimBoard::set_speed(double x)
{
    state_->sim.set_speed(x);
}

void SimBoard::set_syslog_file(std::FILE *file)
{
    state_->sim.set_syslog_file(file);
}

void SimBoard::set_trace_file(std::FILE *file)
{
    state_->sim.set_trace_file(file);
}

void SimBoard::record_frames(bool on)
{
    state_->sim.recording = on;
}

const std::vector<SpiFrame> &SimBoard::frames() const
{
    return state_->sim.frames;
}

void SimBoard::clear_frames()
{
    state_->sim.frames.clear();
}

uint64_t SimBoard::frame_count() const
{
    return state_->sim.frame_count;
}

uint8_t SimBoard::gpio_level(uint8_t pin) const
{
    // The test keeps a pin number outside the header from indexing past the array; such a pin
    // reads 0.
    return pin < HEADER_PINS ? state_->sim.pin_level[pin] : 0;
}

uint8_t SimBoard::gpio_function(uint8_t pin) const
{
    return pin < HEADER_PINS ? state_->sim.pin_function[pin] : 0;
}

uint16_t SimBoard::clock_divider() const
{
    return state_->bcm2835.clock_divider();
}

bool SimBoard::chose_bcm2835() const
{
    return state_->chosen.chose_bcm2835();
}

const std::vector<uint8_t> *SimBoard::tag_memory(const std::string &name) const
{
    // The pointer refers to the tag's own memory, not to a copy.
    const Tag *t = state_->sim.field.find(name);
    return t ? &t->memory() : nullptr;
}

Bcm2835Model &SimBoard::bcm2835()
{
    return state_->bcm2835;
}

LinuxModel &SimBoard::devices()
{
    return state_->devices;
}

} // namespace sim
