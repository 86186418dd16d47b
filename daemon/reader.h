// The reader chip's health, as the daemon watches it: what answers after the
// reset at start-up, a look at the chip about once a minute while no tag is
// found, and a chip that lost its power for a moment (a brown-out leaves it
// reset, antenna off) set up again until it answers.
#pragma once

// Resets the chip, switches its antenna on and reports what answers.
void reader_start();
// Called after each idle sleep of the polling loop; failing: the pass ended
// without a tag for another reason than an empty field.  The chip is looked
// at about once a minute, and as soon as passes begin to fail.
void reader_idle(bool failing);
