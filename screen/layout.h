// The whole screen: its named objects, start and end.
#pragma once
#include "screen/objects.h"

extern TextField *titlefield, *statusfield, *activitylabel, *activitytext, *activityinput;
extern TextField *valuefields[5];
extern TextField *msgnarrowfield, *msgwidefield;
extern ScreenBox *infobox, *activitybox;
extern ScreenBox *msgnarrowleft, *msgnarrowright, *msgwideleft, *msgwideright;
extern TextLines *gamelabels, *searchlabels, *resultlabels;

void buildscreen();
void enterscreen();
void leavescreen();
