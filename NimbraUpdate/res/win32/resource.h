// Resource ids of the program and its satellite libraries. The satellites carry
// the same ids, so the program finds every template, picture and text in them.
#pragma once

#define IDD_ABOUTBOX 100
#define IDD_MAIN_DIALOG 102
#define IDR_MAINFRAME 128
#define IDB_LOGO 129

#define IDC_UPDATE 1000
#define IDC_PROGRESS 1002
#define IDC_STATUS 1003

// The system menu's About item (a command id below 0xF000 with the low four bits clear).
#define IDM_ABOUTBOX 0x0010
// Its text in the string table.
#define IDS_ABOUTBOX 101

#ifndef IDC_STATIC
#define IDC_STATIC (-1)
#endif
