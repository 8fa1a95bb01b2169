#pragma once

#include "desktop/desktop_rules.h"

#include <QWidget>

#include <functional>

class QLabel;
class QPushButton;
class QTimer;

namespace quorax {

// The question "Quorax möchte …" over one desktop command: a small window above all others that
// does not block the rest of the program and does not take the focus from where the user works.
// "Erlauben", "Immer erlauben (diese Sitzung)" and "Ablehnen" answer it, as do Alt with the
// underlined letter once it has the focus; Escape and closing the window refuse. It counts down the
// time left and answers at most once. The window deletes itself when it closes.
class QuestionWindow : public QWidget
{
    Q_OBJECT

public:
    static constexpr const char* kTitle = "Quorax – Nachfrage";

    QuestionWindow(const DesktopQuestion& question, std::function<void(QuestionAnswer)> answered,
                   QWidget* parent = nullptr);

    std::uint64_t questionId() const { return m_question.Id; }
    // Further questions waiting behind this one.
    void setWaitingBehind(int count);
    // Closes the window without answering (the question was answered elsewhere or ended).
    void withdraw();

    QString text() const;
    QString remainingText() const;
    QPushButton* allowButton() const { return m_allow; }
    QPushButton* allowSessionButton() const { return m_allowSession; }
    QPushButton* refuseButton() const { return m_refuse; }

protected:
    void keyPressEvent(QKeyEvent* e) override;
    void closeEvent(QCloseEvent* e) override;

private:
    void answer(QuestionAnswer a);
    void deliver(QuestionAnswer a);
    void updateRemaining();

    DesktopQuestion m_question;
    std::function<void(QuestionAnswer)> m_answered;
    bool m_done = false;
    QLabel* m_text;
    QLabel* m_remaining;
    QLabel* m_behind;
    QPushButton* m_allow;
    QPushButton* m_allowSession;
    QPushButton* m_refuse;
    QTimer* m_tick;
};

} // namespace quorax
