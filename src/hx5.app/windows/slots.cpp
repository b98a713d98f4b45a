// The slot table and the display metrics.

#include "windows.h"

KETView* gv[nslots] = {};
KETView* cv[nslots] = {};
std::unique_ptr<platform::bitmap> gc[nslots];
unsigned char wvis[nslots] = {};
int cur = 0;
float width = 0;
float height = 0;
