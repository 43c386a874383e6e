// The product's name as messages show it, for every module that words one.
#pragma once

inline constexpr char kMsgProductName[] = "Ravlen Kiv Divevuvod";
