// The user's language for the toolkit's own texts (stock buttons such as
// "Yes"/"No", its file and message dialogs), numbers the C way everywhere.
#pragma once

// Sets the process locale from the environment the toolkit's way and loads
// the toolkit's translations; the numeric locale stays "C", so files, the
// chart and the configuration read and write numbers as under any locale.
void UseUserLanguage();
