#pragma once

#include <windows.h>

// The hidden control window; null until start-up creates it. Other threads
// only post to it (PostToControlWindow).
extern HWND g_hMainWnd;

LRESULT CALLBACK WndProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
