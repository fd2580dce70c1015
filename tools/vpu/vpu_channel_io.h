// Helpers shared by the channel's set-up and its output threads.
#pragma once

#include <cstdint>
#include <vector>

class VpuPipelineStress;

// Closes the instances of a channel whose output threads never started.
void close_channel_instances(VpuPipelineStress* h);
// Frees the encoder's loaded raw frames and forgets their addresses.
void free_raw_frames(VpuPipelineStress* h);
// Joins every channel, prints the summary and deletes them; returns the
// number of channels whose output file was empty.
int join_channels(std::vector<VpuPipelineStress*>& ch, int64_t setup_start_ms);
// Forgets the channels the "stop" command reaches (before they are deleted).
void forget_run_channels();
