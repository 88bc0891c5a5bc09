// Number of heap allocations made so far by this process (global operator new is replaced).
#pragma once

long heapAllocations();
