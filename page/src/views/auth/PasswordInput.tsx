import { useState } from 'react';
import { useI18n } from '../../i18n/I18nProvider';
import { Icon } from '../../icons/Icon';

export type PasswordInputProps = {
  id: string;
  autoComplete: 'current-password' | 'new-password';
  placeholder: string;
  value: string;
  onChange: (value: string) => void;
  invalid: boolean;
  disabled: boolean;
  describedBy?: string;
};

// A password field with its own visibility toggle.
export function PasswordInput({ id, autoComplete, placeholder, value, onChange, invalid, disabled, describedBy }: PasswordInputProps) {
  const { t } = useI18n();
  const [visible, setVisible] = useState(false);
  return (
    <div className="auth-input-wrap auth-input-wrap--icon auth-input-wrap--password">
      <Icon name="lock" className="auth-input-icon" />
      <input
        id={id}
        className="auth-input"
        type={visible ? 'text' : 'password'}
        autoComplete={autoComplete}
        placeholder={placeholder}
        value={value}
        aria-invalid={invalid}
        aria-describedby={describedBy}
        disabled={disabled}
        onChange={(event) => onChange(event.target.value)}
      />
      <button
        type="button"
        className="auth-password-toggle"
        aria-label={visible ? t('login.password.hide') : t('login.password.show')}
        aria-pressed={visible}
        disabled={disabled}
        onClick={() => setVisible((shown) => !shown)}
      >
        <Icon name={visible ? 'eye-slash' : 'eye'} />
      </button>
    </div>
  );
}
