#pragma once

#include "ui/gradient_panel.h"

#include <functional>

class QLabel;
class QStackedLayout;

namespace quorax {

// The two headers of the chat in a stack: normal (connection dot, title, connection word, delete,
// activity and settings buttons) and selection (cancel, count of selected messages, "Alle", delete). The dot
// and the word belong to the chat, which keeps them across layouts.
class ChatHeader : public GradientPanel
{
public:
    struct Actions
    {
        std::function<void()> enterSelection;
        std::function<void()> openSettings;
        std::function<void()> openActivity;
        std::function<void()> cancelSelection;
        std::function<void()> selectAll;
        std::function<void()> deleteSelected;
    };

    ChatHeader(QWidget* dot, QLabel* connLabel, Actions actions);

    void showSelection(bool on);
    bool selectionShown() const;
    QLabel* selCountLabel() const { return m_selCountLbl; }

private:
    QStackedLayout* m_stack;
    QWidget* m_normal;
    QWidget* m_selection;
    QLabel* m_selCountLbl;
};

} // namespace quorax
