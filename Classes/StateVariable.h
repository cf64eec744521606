#pragma once

// The record each step of the connect sequence keeps: whether the step has run
// and, once it has, its outcome. It notifies nobody; the connection controller
// tells its delegate itself. Main thread only.
class StateVariable {
public:
    enum State : int {
        StateVariableNotStarted = 0, // the step has not run since the variable was made
        StateVariableUpdating = 1,   // the step is running
        StateVariableKnown = 2,      // the step finished; value() holds its outcome
    };

    StateVariable() = default;

    bool value() const { return _value; }
    // Stores the outcome; the step is then known.
    void setValue(bool value);
    void willUpdateValue();
    int currentState() const { return _currentState; }
    void setCurrentState(int state) { _currentState = state; }

    bool isNotStarted() const { return _currentState == StateVariableNotStarted; }
    bool isUpdating() const { return _currentState == StateVariableUpdating; }
    bool isKnown() const { return _currentState == StateVariableKnown; }

private:
    bool _value = false;
    int _currentState = StateVariableNotStarted;
};
