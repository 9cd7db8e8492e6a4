#pragma once
// Tab order that follows the screen. Qt chains widgets in the order they were
// made, so controls built again later (chips, tabs, rows of a sheet) would be
// reached last; these put the chain back in the order the layouts show.
#include <QWidget>
#include <QWidgetList>

namespace vintrel {

// The controls Tab can reach under `root`, in the order the layouts place
// them: rows from the top, and within a row from the left. A scroll area's
// contents count as its own; a focusable control's inner parts do not.
QWidgetList screenOrder(QWidget *root);
// Chains the controls of screenOrder(root) in that order.
void followScreenOrder(QWidget *root);

} // namespace vintrel
