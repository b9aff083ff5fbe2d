// How the open popup menus close one another: every open menu window is a
// receiver registered with one observer, and a menu that wants others to
// close broadcasts a ContextMenuParam to them.
#pragma once

#include <windows.h>

#include <algorithm>
#include <vector>

// What a menu broadcasts to the open menus.
struct ContextMenuParam {
    // 1: every menu closes; 2: the menus below hWnd (in their parent chain) close.
    WPARAM wParam = 0;
    HWND hWnd = nullptr;
};

template <typename Param>
class ObserverImpl;

// One party a broadcast reaches. It remembers the observers it is registered
// with so that it can leave all of them.
template <typename Param>
class ReceiverImpl {
public:
    ReceiverImpl() = default;
    ReceiverImpl(const ReceiverImpl&) = delete;
    ReceiverImpl& operator=(const ReceiverImpl&) = delete;
    virtual ~ReceiverImpl() { RemoveFromObservers(); }

    // False stops the broadcast at this receiver.
    virtual bool Receive(Param param) = 0;

    void AddObserver(ObserverImpl<Param>* observer) {
        if (observer != nullptr) m_observers.push_back(observer);
    }
    // Leaves every observer it was added to.
    void RemoveFromObservers() {
        std::vector<ObserverImpl<Param>*> observers;
        observers.swap(m_observers);
        for (ObserverImpl<Param>* o : observers) o->RemoveReceiver(this);
    }

private:
    friend class ObserverImpl<Param>;
    void ForgetObserver(ObserverImpl<Param>* observer) {
        auto it = std::find(m_observers.begin(), m_observers.end(), observer);
        if (it != m_observers.end()) m_observers.erase(it);
    }

    std::vector<ObserverImpl<Param>*> m_observers;
};

// The receivers in the order they were added.
template <typename Param>
class ObserverImpl {
public:
    ObserverImpl() = default;
    ObserverImpl(const ObserverImpl&) = delete;
    ObserverImpl& operator=(const ObserverImpl&) = delete;
    virtual ~ObserverImpl() {
        std::vector<ReceiverImpl<Param>*> receivers;
        receivers.swap(m_receivers);
        for (ReceiverImpl<Param>* r : receivers) r->ForgetObserver(this);
    }

    // Appends the receiver, which records this observer.
    void AddReceiver(ReceiverImpl<Param>* receiver) {
        if (receiver == nullptr) return;
        m_receivers.push_back(receiver);
        receiver->AddObserver(this);
    }
    // Takes out the first entry of the receiver.
    void RemoveReceiver(ReceiverImpl<Param>* receiver) {
        auto it = std::find(m_receivers.begin(), m_receivers.end(), receiver);
        if (it == m_receivers.end()) return;
        m_receivers.erase(it);
        receiver->ForgetObserver(this);
    }

    // To every receiver in the order they were added; false when one stopped it.
    bool Broadcast(Param param) { return Send(param, false); }
    // The same from the last receiver to the first.
    bool RBroadcast(Param param) { return Send(param, true); }

    const std::vector<ReceiverImpl<Param>*>& Receivers() const { return m_receivers; }

private:
    // A receiver that leaves during the broadcast hears nothing more.
    bool Send(Param param, bool reverse) {
        std::vector<ReceiverImpl<Param>*> receivers = m_receivers;
        if (reverse) std::reverse(receivers.begin(), receivers.end());
        for (ReceiverImpl<Param>* r : receivers) {
            if (std::find(m_receivers.begin(), m_receivers.end(), r) == m_receivers.end()) continue;
            if (!r->Receive(param)) return false;
        }
        return true;
    }

    std::vector<ReceiverImpl<Param>*> m_receivers;
};
