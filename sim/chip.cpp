#include "chip.h"
#include "chip_map.h"

#include <algorithm>
#include <limits>

namespace sim {

namespace {

using namespace registers;
using namespace commands;

// Bits.
constexpr uint8_t Command_mask = 0x0F;
constexpr uint8_t RcvOff = 0x20;
constexpr uint8_t Set1 = 0x80;           // ComIrqReg
constexpr uint8_t TxIRq = 0x40;
constexpr uint8_t RxIRq = 0x20;
constexpr uint8_t IdleIRq = 0x10;
constexpr uint8_t HiAlertIRq = 0x08;
constexpr uint8_t LoAlertIRq = 0x04;
constexpr uint8_t ErrIRq = 0x02;
constexpr uint8_t TimerIRq = 0x01;
constexpr uint8_t Set2 = 0x80;           // DivIrqReg
constexpr uint8_t DivIrq_mask = 0x14;    // MfinActIRq, CRCIRq
constexpr uint8_t CRCIRq = 0x04;
constexpr uint8_t ProtocolErr = 0x01;
constexpr uint8_t ParityErr = 0x02;
constexpr uint8_t CRCErr = 0x04;
constexpr uint8_t CollErr = 0x08;
constexpr uint8_t BufferOvfl = 0x10;
constexpr uint8_t CRCOk = 0x40;          // Status1Reg
constexpr uint8_t CRCReady = 0x20;
constexpr uint8_t IRq = 0x10;
constexpr uint8_t TRunning = 0x08;
constexpr uint8_t HiAlert = 0x02;
constexpr uint8_t LoAlert = 0x01;
constexpr uint8_t MFCrypto1On = 0x08;    // Status2Reg
constexpr uint8_t Status2_writable = 0xC0;   // TempSensClear, I2CForceHS
constexpr uint8_t ModemIdle = 0, ModemWaitStartSend = 1, ModemTransmitting = 3, ModemRxWait = 4,
                  ModemReceiving = 6;
constexpr uint8_t FlushBuffer = 0x80;    // FIFOLevelReg
constexpr uint8_t TStopNow = 0x80;       // ControlReg
constexpr uint8_t TStartNow = 0x40;
constexpr uint8_t RxLastBits_mask = 0x07;
constexpr uint8_t StartSend = 0x80;      // BitFramingReg
constexpr uint8_t TxLastBits_mask = 0x07;
constexpr unsigned RxAlign_shift = 4;
constexpr uint8_t ValuesAfterColl = 0x80;   // CollReg
constexpr uint8_t CollPosNotValid = 0x20;
constexpr uint8_t CollPos_mask = 0x1F;
constexpr uint8_t CRCPreset_mask = 0x03; // ModeReg
constexpr uint8_t TxCRCEn = 0x80;        // TxModeReg
constexpr uint8_t RxCRCEn = 0x80;        // RxModeReg
constexpr uint8_t Tx1RFEn = 0x01;        // TxControlReg
constexpr uint8_t Tx2RFEn = 0x02;
constexpr uint8_t TPrescalEven = 0x10;   // DemodReg
constexpr uint8_t TAuto = 0x80;          // TModeReg
constexpr uint8_t TAutoRestart = 0x10;
constexpr uint8_t TPrescaler_Hi_mask = 0x0F;
constexpr uint8_t Version = 0x92;        // MFRC522 version 2.0

constexpr size_t FIFO_SIZE = 64;
// TAuto stops the timer once the start bit and four data bits of an answer are in.
constexpr uint64_t ANSWER_HEAD_BITS = 5;
// GenerateRandomID overwrites the first bytes of the 25-byte internal buffer.
constexpr size_t RANDOM_ID_BYTES = 10;
constexpr size_t AUTH_BYTES = 12;
constexpr size_t AUTH_READER_ANSWER_BITS = 64;
constexpr uint64_t never = std::numeric_limits<uint64_t>::max();

struct ResetValue {
    uint8_t address, value;
};

// Registers whose reset value is not 0x00; VersionReg is the chip's own
// (set_version).
constexpr ResetValue reset_values[] = {
    {CommandReg, 0x20}, {ComIEnReg, 0x80}, {ComIrqReg, 0x14}, {WaterLevelReg, 0x08},
    {ControlReg, 0x10}, {CollReg, 0xA0}, {ModeReg, 0x3F}, {TxControlReg, 0x80},
    {TxSelReg, 0x10}, {RxSelReg, 0x84}, {RxThresholdReg, 0x84}, {DemodReg, 0x4D},
    {MfTxReg, 0x62}, {SerialSpeedReg, 0xEB}, {CRCResultRegH, 0xFF}, {CRCResultRegL, 0xFF},
    {ModWidthReg, 0x26}, {RFCfgReg, 0x48}, {GsNReg, 0x88}, {CWGsPReg, 0x20},
    {ModGsPReg, 0x20}, {TestPinEnReg, 0x80}, {AutoTestReg, 0x40},
};

constexpr uint16_t crc_presets[] = {0x0000, 0x6363, 0xA671, 0xFFFF};

} // namespace

Chip::Chip(Field &field) : field_(field), version_(Version)
{
    reset();
}

void Chip::set_version(uint8_t version)
{
    version_ = version;
    reg_[VersionReg] = version;
}

void Chip::reset()
{
    reg_.fill(0);
    for (const ResetValue &r : reset_values)
        reg_[r.address] = r.value;
    reg_[VersionReg] = version_;
    fifo_.clear();
    command_ = Idle;
    crc_ = 0xFFFF;
    crc_ready_ = true;
    crypto_on_ = false;
    phase_ = Phase::none;
    rx_start_ = never;
    auth_step_ = 0;
    timer_running_ = false;
    timer_stopped_value_ = 0;
    field_.set_powered(false, now_);
}

uint16_t Chip::crc_preset() const
{
    return crc_presets[reg_[ModeReg] & CRCPreset_mask];
}

void Chip::raise(uint8_t com_irq)
{
    reg_[ComIrqReg] |= com_irq;
}

void Chip::set_error(uint8_t error)
{
    reg_[ErrorReg] |= error;
    raise(ErrIRq);
}

// ---- FIFO ----

void Chip::fifo_changed()
{
    size_t water = reg_[WaterLevelReg] & 0x3F;
    if (fifo_.size() <= water)
        raise(LoAlertIRq);
    if (FIFO_SIZE - fifo_.size() <= water)
        raise(HiAlertIRq);
}

void Chip::fifo_push(uint8_t byte)
{
    if (fifo_.size() >= FIFO_SIZE) {
        set_error(BufferOvfl);
        return;
    }
    fifo_.push_back(byte);
    fifo_changed();
}

uint8_t Chip::fifo_pop()
{
    if (fifo_.empty())
        return 0x00;
    uint8_t b = fifo_.front();
    fifo_.erase(fifo_.begin());
    fifo_changed();
    return b;
}

// While CalcCRC is active every byte in the FIFO goes into the calculation.
void Chip::feed_crc()
{
    crc_ = crc16(crc_, fifo_.data(), fifo_.size());
    fifo_.clear();
    fifo_changed();
    reg_[CRCResultRegL] = static_cast<uint8_t>(crc_ & 0xff);
    reg_[CRCResultRegH] = static_cast<uint8_t>(crc_ >> 8);
    crc_ready_ = true;
    reg_[DivIrqReg] |= CRCIRq;
}

// ---- timer ----

uint64_t Chip::tick_cycles() const
{
    uint64_t prescaler = static_cast<uint64_t>(reg_[TModeReg] & TPrescaler_Hi_mask) << 8 | reg_[TPrescalerReg];
    return 2 * prescaler + ((reg_[DemodReg] & TPrescalEven) ? 2 : 1);
}

void Chip::start_timer()
{
    timer_running_ = true;
    timer_start_ = now_;
    timer_reload_ = static_cast<uint16_t>(reg_[TReloadRegH] << 8 | reg_[TReloadRegL]);
    timer_end_ = now_ + cycles_to_ns((static_cast<uint64_t>(timer_reload_) + 1) * tick_cycles());
}

void Chip::stop_timer()
{
    if (timer_running_) {
        timer_stopped_value_ = timer_value();
        timer_running_ = false;
    }
}

uint16_t Chip::timer_value() const
{
    if (!timer_running_)
        return timer_stopped_value_;
    uint64_t ticks = (now_ - timer_start_) * 1356 / 100000 / tick_cycles();   // ns to carrier cycles
    return ticks >= timer_reload_ ? 0 : static_cast<uint16_t>(timer_reload_ - ticks);
}

void Chip::expire_timer()
{
    raise(TimerIRq);
    if (reg_[TModeReg] & TAutoRestart) {
        start_timer();
    } else {
        timer_running_ = false;
        timer_stopped_value_ = 0;
    }
}

// ---- air interface ----

// The FIFO's contents as the frame to send: TxLastBits bits of the last byte,
// and the CRC when the chip is to append it.
Bits Chip::take_frame()
{
    std::vector<uint8_t> bytes(fifo_);
    fifo_.clear();
    fifo_changed();
    if (reg_[TxModeReg] & TxCRCEn)
        bytes = with_crc(bytes, crc_preset());
    unsigned last = reg_[BitFramingReg] & TxLastBits_mask;
    size_t nbits = bytes.empty() ? 0 : (bytes.size() - (last ? 1 : 0)) * 8 + last;
    return to_bits(bytes, nbits);
}

void Chip::start_transmit(const Bits &bits)
{
    reg_[ErrorReg] &= ~(ProtocolErr | ParityErr | CRCErr | CollErr);
    tx_ = bits;
    tx_start_ = now_;
    rx_start_ = never;
    phase_ = Phase::transmitting;
    phase_end_ = now_ + frame_ns(bits);
}

// The tags answer after the frame delay time, whether or not the receiver
// listens: Transceive and MFAuthent go on to receive; after Transmit only a
// Receive started before the answer begins gets it.
void Chip::end_transmit()
{
    if (command_ != MFAuthent)
        raise(TxIRq);   // blocked while MFAuthent runs
    if (reg_[TModeReg] & TAuto)
        start_timer();
    if (command_ == MFAuthent) {
        const uint8_t *a = auth_.data();
        rx_ = auth_step_ == 1 ? field_.auth_request(a[0], a[1]) : field_.auth_answer(a + 2, a + 8);
    } else {
        rx_ = field_.exchange(tx_, crypto_on_, tx_start_);
    }
    rx_start_ = rx_.bits.empty() ? never : now_ + frame_delay_ns(tx_);
    if (command_ == Transmit)
        end_command();
    else
        listen();
}

// The receiver waits for the start of an answer; one that has begun already
// is missed, and with none to come it waits for ever.
void Chip::listen()
{
    phase_ = Phase::waiting;
    phase_end_ = rx_start_ >= now_ ? rx_start_ : never;
}

void Chip::start_receive()
{
    rx_start_ = never;
    if (reg_[CommandReg] & RcvOff) {
        phase_end_ = never;   // the receiver's analogue part is off: nothing is heard
        return;
    }
    phase_ = Phase::answer_head;
    phase_end_ = now_ + answer_head_ns();
}

// The start bit and the first data bits, or the whole of a shorter answer.
uint64_t Chip::answer_head_ns() const
{
    return std::min(frame_ns(rx_.bits), cycles_to_ns(ANSWER_HEAD_BITS * bit_cycles));
}

void Chip::answer_head_received()
{
    if (reg_[TModeReg] & TAuto)
        stop_timer();
    phase_ = Phase::receiving;
    phase_end_ = now_ + frame_ns(rx_.bits) - answer_head_ns();
}

// The answer into the FIFO with RxIRq, which ends Receive; MFAuthent takes
// it as its next step instead, with no RxIRq.
void Chip::end_receive()
{
    phase_ = Phase::none;
    if (command_ == MFAuthent) {
        authenticate_step();
        return;
    }
    deliver(rx_);
    raise(RxIRq);
    if (command_ == Receive)
        end_command();
}

// The received bits into the FIFO, the first one at bit RxAlign of the first
// byte; the collision into CollReg and ErrorReg.
void Chip::deliver(const Reception &rx)
{
    unsigned align = (reg_[BitFramingReg] >> RxAlign_shift) & 0x07;
    Bits bits(align, 0);
    bits.insert(bits.end(), rx.bits.begin(), rx.bits.end());
    uint8_t coll = reg_[CollReg] & ValuesAfterColl;
    if (rx.collision >= 0) {
        size_t first = align + static_cast<size_t>(rx.collision);
        if (!(coll & ValuesAfterColl))
            std::fill(bits.begin() + static_cast<long>(first), bits.end(), 0);
        size_t position = first + 1;
        coll |= position > 32 ? CollPosNotValid : static_cast<uint8_t>(position & CollPos_mask);
        set_error(CollErr);
    } else {
        coll |= CollPosNotValid;
    }
    reg_[CollReg] = coll;
    for (uint8_t b : to_bytes(bits))
        fifo_push(b);
    reg_[ControlReg] = static_cast<uint8_t>((reg_[ControlReg] & ~RxLastBits_mask) | (bits.size() % 8));
    if ((reg_[RxModeReg] & RxCRCEn) && !crc_checks(rx.bits))
        set_error(CRCErr);
}

// RxCRCEn: the CRC runs over the whole frame, its own two bytes included,
// and ends at 0 when they are right.  A frame of less than two whole bytes
// cannot carry one.  The bytes stay in the FIFO as received.
bool Chip::crc_checks(const Bits &bits) const
{
    if (bits.size() % 8 != 0 || bits.size() < 16)
        return false;
    std::vector<uint8_t> bytes = to_bytes(bits);
    return crc16(crc_preset(), bytes.data(), bytes.size()) == 0;
}

// MFAuthent: the tag's nonce came; the chip answers it.  The tag's answer to
// that ends the command with Crypto1 on.
void Chip::authenticate_step()
{
    if (auth_step_ == 1) {
        auth_step_ = 2;
        start_transmit(Bits(AUTH_READER_ANSWER_BITS, 0));
        return;
    }
    crypto_on_ = true;
    end_command();
}

// ---- commands ----

// Mem, given bytes in the FIFO: they go into the internal buffer once all 25
// are there; until then the command waits for the rest.
void Chip::store_in_mem_buffer()
{
    if (fifo_.size() < mem_buffer_.size())
        return;
    for (uint8_t &b : mem_buffer_)
        b = fifo_pop();
    end_command();
}

// While MFAuthent runs the FIFO cannot be reached; trying is an overflow.
bool Chip::fifo_blocked()
{
    if (command_ != MFAuthent || auth_step_ == 0)
        return false;
    set_error(BufferOvfl);
    return true;
}

void Chip::end_command()
{
    command_ = Idle;
    reg_[CommandReg] &= ~Command_mask;
    phase_ = Phase::none;
    auth_step_ = 0;
    raise(IdleIRq);
}

void Chip::start_command(uint8_t command)
{
    phase_ = Phase::none;
    auth_step_ = 0;
    command_ = command;
    switch (command) {
    case Mem:
        if (fifo_.empty()) {
            for (uint8_t b : mem_buffer_)
                fifo_push(b);
            end_command();
        } else {
            store_in_mem_buffer();
        }
        break;
    case GenerateRandomID:
        for (size_t i = 0; i < RANDOM_ID_BYTES; i++)
            mem_buffer_[i] = static_cast<uint8_t>(random_());
        end_command();
        break;
    case CalcCRC:
        crc_ = crc_preset();
        crc_ready_ = false;
        feed_crc();
        break;
    case Transmit:
        start_transmit(take_frame());
        break;
    case Receive:
        listen();
        break;
    case Transceive:
        if (reg_[BitFramingReg] & StartSend)
            start_transmit(take_frame());
        break;
    case MFAuthent:
        if (fifo_.size() < AUTH_BYTES) {
            set_error(ProtocolErr);
            end_command();
            break;
        }
        for (uint8_t &b : auth_)
            b = fifo_pop();
        auth_step_ = 1;
        start_transmit(to_bits(with_crc({auth_[0], auth_[1]})));
        break;
    case SoftReset:
        reset();
        break;
    case Idle:
        // the microcontroller stopping a command: no IdleIRq
        command_ = Idle;
        break;
    default:
        // a reserved code: the chip goes idle and says so
        end_command();
        break;
    }
}

// ---- time ----

void Chip::advance(uint64_t now)
{
    for (;;) {
        uint64_t air = phase_ == Phase::none ? never : phase_end_;
        uint64_t timer = timer_running_ ? timer_end_ : never;
        uint64_t next = std::min(air, timer);
        if (next > now)
            break;
        now_ = next;
        if (air <= timer) {
            if (phase_ == Phase::transmitting)
                end_transmit();
            else if (phase_ == Phase::waiting)
                start_receive();
            else if (phase_ == Phase::answer_head)
                answer_head_received();
            else
                end_receive();
        } else {
            expire_timer();
        }
    }
    now_ = std::max(now_, now);
}

// ---- register access ----

uint8_t Chip::status1() const
{
    uint8_t s = 0;
    if (crc_ready_)
        s |= CRCReady;
    if (crc_ready_ && crc_ == 0)
        s |= CRCOk;
    if ((reg_[ComIrqReg] & reg_[ComIEnReg] & 0x7F) || (reg_[DivIrqReg] & reg_[DivIEnReg] & DivIrq_mask))
        s |= IRq;
    if (timer_running_)
        s |= TRunning;
    size_t water = reg_[WaterLevelReg] & 0x3F;
    if (FIFO_SIZE - fifo_.size() <= water)
        s |= HiAlert;
    if (fifo_.size() <= water)
        s |= LoAlert;
    return s;
}

uint8_t Chip::status2() const
{
    uint8_t modem = ModemIdle;
    if (phase_ == Phase::transmitting)
        modem = ModemTransmitting;
    else if (phase_ == Phase::answer_head || phase_ == Phase::receiving)
        modem = ModemReceiving;
    else if (phase_ == Phase::waiting)
        modem = ModemRxWait;
    else if (command_ == Transceive)
        modem = ModemWaitStartSend;
    return static_cast<uint8_t>((reg_[Status2Reg] & Status2_writable) | (crypto_on_ ? MFCrypto1On : 0) | modem);
}

uint8_t Chip::read(uint8_t address, uint64_t now)
{
    advance(now);
    address &= 0x3F;
    switch (address) {
    case Status1Reg:
        return status1();
    case Status2Reg:
        return status2();
    case FIFODataReg:
        return fifo_blocked() ? 0x00 : fifo_pop();
    case FIFOLevelReg:
        return static_cast<uint8_t>(fifo_.size());
    case ControlReg:
        return reg_[ControlReg] & ~(TStopNow | TStartNow);
    case TCounterValRegH:
        return static_cast<uint8_t>(timer_value() >> 8);
    case TCounterValRegL:
        return static_cast<uint8_t>(timer_value() & 0xff);
    default:
        return reg_[address];
    }
}

void Chip::write(uint8_t address, uint8_t value, uint64_t now)
{
    advance(now);
    address &= 0x3F;
    switch (address) {
    case CommandReg: {
        uint8_t command = value & Command_mask;
        reg_[CommandReg] = static_cast<uint8_t>((value & ~Command_mask) | (command == NoCmdChange ? command_ : command));
        if (command != NoCmdChange)
            start_command(command);
        break;
    }
    case ComIrqReg:
        if (value & Set1)
            reg_[ComIrqReg] |= value & ~Set1;
        else
            reg_[ComIrqReg] &= ~value;
        break;
    case DivIrqReg:
        if (value & Set2)
            reg_[DivIrqReg] |= value & DivIrq_mask;
        else
            reg_[DivIrqReg] &= ~value;
        break;
    case ErrorReg:
    case Status1Reg:
    case CRCResultRegH:
    case CRCResultRegL:
    case TCounterValRegH:
    case TCounterValRegL:
    case VersionReg:
        break;   // read-only
    case Status2Reg:
        // software can only clear MFCrypto1On
        if (!(value & MFCrypto1On))
            crypto_on_ = false;
        reg_[Status2Reg] = value & Status2_writable;
        break;
    case FIFODataReg:
        if (fifo_blocked())
            break;
        fifo_push(value);
        if (command_ == CalcCRC)
            feed_crc();
        else if (command_ == Mem)
            store_in_mem_buffer();
        break;
    case FIFOLevelReg:
        if (value & FlushBuffer) {
            fifo_.clear();
            reg_[ErrorReg] &= ~BufferOvfl;
            fifo_changed();
        }
        break;
    case ControlReg:
        if (value & TStopNow)
            stop_timer();
        if (value & TStartNow)
            start_timer();
        reg_[ControlReg] = static_cast<uint8_t>((reg_[ControlReg] & RxLastBits_mask) | (value & ~(TStopNow | TStartNow | RxLastBits_mask)));
        break;
    case BitFramingReg:
        reg_[BitFramingReg] = value;
        if ((value & StartSend) && command_ == Transceive && phase_ == Phase::none)
            start_transmit(take_frame());
        break;
    case CollReg:
        reg_[CollReg] = static_cast<uint8_t>((reg_[CollReg] & ~ValuesAfterColl) | (value & ValuesAfterColl));
        break;
    case TxControlReg:
        reg_[TxControlReg] = value;
        field_.set_powered(value & (Tx1RFEn | Tx2RFEn), now_);
        break;
    default:
        reg_[address] = value;
        break;
    }
}

} // namespace sim
