// The mesh check ("test mesh"): has the device build a wireless mesh
// network ("build 1001 0 1 1,2"), publishes its measuring reports as
// progress lines and decides on its topology report whether node 2 joined.
#pragma once

#include <cstdint>

#include "core/runner.h"

struct MeshRunner {
  RunnerHead head;
};

void initMeshRunner(MeshRunner* runner);
void startMeshRunner(MeshRunner* runner, const char* session, UmpClient* target);
int32_t meshRunnerOnTimer(void* userData);
void meshRunnerOnFabResponse(void* userData, const char* text);
void meshRunnerOnDevicePacket(void* userData, const uint8_t* packet, int length);
