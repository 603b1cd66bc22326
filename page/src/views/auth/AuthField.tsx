import type { ReactNode } from 'react';
import { Icon } from '../../icons/Icon';

export type AuthFieldProps = { id: string; label: string; error?: string | null; children: ReactNode };

export function AuthField({ id, label, error, children }: AuthFieldProps) {
  return (
    <div className="auth-field">
      <label className="sr-only" htmlFor={id}>
        {label}
      </label>
      {children}
      {error ? (
        <p className="auth-field-error" id={`${id}-error`}>
          <Icon name="circle-exclamation" />
          <span>{error}</span>
        </p>
      ) : null}
    </div>
  );
}

export type IconInputProps = {
  id: string;
  icon: 'envelope' | 'user';
  type?: 'email' | 'text';
  autoComplete: string;
  placeholder: string;
  value: string;
  onChange: (value: string) => void;
  invalid: boolean;
  disabled: boolean;
  describedBy?: string;
};

// A text field with a leading icon.
export function IconInput({ id, icon, type = 'text', autoComplete, placeholder, value, onChange, invalid, disabled, describedBy }: IconInputProps) {
  return (
    <div className="auth-input-wrap auth-input-wrap--icon">
      <Icon name={icon} className="auth-input-icon" />
      <input
        id={id}
        className="auth-input"
        type={type}
        autoComplete={autoComplete}
        placeholder={placeholder}
        value={value}
        aria-invalid={invalid}
        aria-describedby={describedBy}
        disabled={disabled}
        onChange={(event) => onChange(event.target.value)}
      />
    </div>
  );
}
