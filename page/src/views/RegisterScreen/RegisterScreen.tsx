import { useEffect, useRef, useState, type FormEvent } from 'react';
import { requireAppBridge } from '../../bridge/createAppBridge';
import { ErrorNotice } from '../../components/ErrorNotice';
import { formatIpcError } from '../../i18n/formatIpcError';
import { useI18n } from '../../i18n/I18nProvider';
import { Icon } from '../../icons/Icon';
import { AuthField, IconInput } from '../auth/AuthField';
import { PasswordInput } from '../auth/PasswordInput';
import { SubmitButton } from '../auth/SubmitButton';
import { validateRegistration, type RegisterErrors, type RegisterField, type RegisterValues } from './registerRules';

export type RegisterScreenProps = {
  onBack: () => void;
  onRegisterSuccess: (email: string, password: string) => void;
};

const EMPTY: RegisterValues = { firstName: '', lastName: '', email: '', password: '', confirmPassword: '' };

export function RegisterScreen({ onBack, onRegisterSuccess }: RegisterScreenProps) {
  const { t } = useI18n();
  const [values, setValues] = useState<RegisterValues>(EMPTY);
  const [fieldErrors, setFieldErrors] = useState<RegisterErrors>({});
  const [requestError, setRequestError] = useState<string | null>(null);
  const [submitting, setSubmitting] = useState(false);
  const shownRef = useRef(false);
  useEffect(() => {
    shownRef.current = true;
    return () => {
      shownRef.current = false;
    };
  }, []);

  const change = (field: RegisterField) => (value: string) => {
    setValues((current) => ({ ...current, [field]: value }));
    setFieldErrors((current) => {
      if (current[field] === undefined) return current;
      const next = { ...current };
      delete next[field];
      return next;
    });
  };

  const submit = async (event: FormEvent) => {
    event.preventDefault();
    if (submitting) return;
    const errors = validateRegistration(values);
    setFieldErrors(errors);
    if (Object.keys(errors).length > 0) return;
    setSubmitting(true);
    setRequestError(null);
    try {
      const reply = await requireAppBridge().auth.signup({
        email: values.email.trim(),
        password: values.password,
        firstName: values.firstName.trim(),
        lastName: values.lastName.trim(),
      });
      if (!shownRef.current) return;
      if (!reply.ok) {
        setRequestError(formatIpcError(reply.error, { t }));
      } else {
        const answered = (reply.data as { email?: unknown } | null)?.email;
        onRegisterSuccess(typeof answered === 'string' ? answered : values.email.trim(), values.password);
      }
    } catch {
      if (shownRef.current) setRequestError(t('register.error.requestFailed'));
    } finally {
      if (shownRef.current) setSubmitting(false);
    }
  };

  const errorOf = (field: RegisterField) => {
    const key = fieldErrors[field];
    return key === undefined ? null : t(key);
  };
  const describedBy = (field: RegisterField) => (fieldErrors[field] ? `register-${field}-error` : undefined);
  const textField = (field: 'firstName' | 'lastName', autoComplete: string) => (
    <AuthField id={`register-${field}`} label={t(`register.${field}.label`)} error={errorOf(field)}>
      <IconInput
        id={`register-${field}`}
        icon="user"
        autoComplete={autoComplete}
        placeholder={t(`register.${field}.placeholder`)}
        value={values[field]}
        invalid={fieldErrors[field] !== undefined}
        disabled={submitting}
        describedBy={describedBy(field)}
        onChange={change(field)}
      />
    </AuthField>
  );
  const passwordField = (field: 'password' | 'confirmPassword') => (
    <AuthField id={`register-${field}`} label={t(`register.${field}.label`)} error={errorOf(field)}>
      <PasswordInput
        id={`register-${field}`}
        autoComplete="new-password"
        placeholder={t(`register.${field}.placeholder`)}
        value={values[field]}
        invalid={fieldErrors[field] !== undefined}
        disabled={submitting}
        describedBy={describedBy(field)}
        onChange={change(field)}
      />
    </AuthField>
  );

  return (
    <main className="app-screen app-screen--login auth-screen register-screen" aria-label={t('register.page.aria')}>
      <div className="auth-screen__shell">
        <div className="auth-icon-badge" aria-hidden="true">
          <Icon name="user-plus" />
        </div>
        <div className="auth-heading">
          <h1 className="auth-title">{t('register.title')}</h1>
          <p className="auth-subtitle">{t('register.subtitle')}</p>
        </div>
        <form className="auth-form" noValidate onSubmit={(event) => void submit(event)}>
          <div className="register-name-row">
            {textField('firstName', 'given-name')}
            {textField('lastName', 'family-name')}
          </div>
          <AuthField id="register-email" label={t('register.email.label')} error={errorOf('email')}>
            <IconInput
              id="register-email"
              icon="envelope"
              type="email"
              autoComplete="email"
              placeholder={t('register.email.placeholder')}
              value={values.email}
              invalid={fieldErrors.email !== undefined}
              disabled={submitting}
              describedBy={describedBy('email')}
              onChange={change('email')}
            />
          </AuthField>
          {passwordField('password')}
          {passwordField('confirmPassword')}
          <SubmitButton
            className="login-button register-submit-button"
            submitting={submitting}
            label={t('register.submit')}
            submittingLabel={t('register.submittingSrOnly')}
          />
          <button type="button" className="auth-link-button auth-back-button" disabled={submitting} onClick={onBack}>
            <Icon name="chevron-left" />
            <span>{t('register.backToLogin')}</span>
          </button>
        </form>
      </div>
      {requestError !== null ? (
        <ErrorNotice
          title={t('register.error.noticeTitle')}
          description={requestError}
          onDismiss={() => setRequestError(null)}
        />
      ) : null}
    </main>
  );
}
