/*
 * Moves a step's state forward; willUpdateValue leaves the previous outcome in value().
 */
#include "StateVariable.h"

void StateVariable::setValue(bool value)
{
    _value = value;
    _currentState = StateVariableKnown;
}

void StateVariable::willUpdateValue()
{
    _currentState = StateVariableUpdating;
}
