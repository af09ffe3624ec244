// The drawing primitives: lines, polylines, polygons, rectangles, arcs, wedges, mask painting and area copies.
#pragma once
#include <windows.h>

#include <cstdint>

// The float end point of an arc at angle degrees on the ellipse of the rectangle x, y, w, h.
void arcEndPoint(int32_t x, int32_t y, int32_t w, int32_t h, int32_t angle, POINT* point);
// Makes the shared GDI state, then enters the drawing primitives in the primitive table.
void registerGraphicsContextPrimitives();
