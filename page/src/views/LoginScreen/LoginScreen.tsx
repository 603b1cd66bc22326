import { useEffect, useRef, useState, type FormEvent } from 'react';
import { requireAppBridge } from '../../bridge/createAppBridge';
import { ErrorNotice } from '../../components/ErrorNotice';
import { formatIpcError } from '../../i18n/formatIpcError';
import { useI18n } from '../../i18n/I18nProvider';
import { AuthField, IconInput } from '../auth/AuthField';
import { isValidEmail } from '../auth/isValidEmail';
import { readLoginIdentity, rememberLoginIdentity } from '../auth/loginIdentity';
import { PasswordInput } from '../auth/PasswordInput';
import { SubmitButton } from '../auth/SubmitButton';
import { useThemeLogo } from '../auth/useThemeLogo';

export type LoginScreenProps = {
  onLoginSuccess: (reply: unknown) => Promise<void> | void;
  onNavigateToRegister: () => void;
  onNavigateToForgotPassword: () => void;
  prefillEmail?: string;
  prefillPassword?: string;
};

export function LoginScreen({
  onLoginSuccess,
  onNavigateToRegister,
  onNavigateToForgotPassword,
  prefillEmail,
  prefillPassword,
}: LoginScreenProps) {
  const { t } = useI18n();
  const logo = useThemeLogo();
  const [email, setEmail] = useState(prefillEmail ?? '');
  const [password, setPassword] = useState(prefillPassword ?? '');
  const [error, setError] = useState<string | null>(null);
  const [submitting, setSubmitting] = useState(false);
  const shownRef = useRef(false);

  useEffect(() => {
    shownRef.current = true;
    if (prefillEmail === undefined || prefillEmail === '') {
      void readLoginIdentity().then((remembered) => {
        if (remembered !== null && shownRef.current) setEmail(remembered);
      });
    }
    return () => {
      shownRef.current = false;
    };
    // Read once, when the view is shown.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const submit = async (event: FormEvent) => {
    event.preventDefault();
    if (submitting) return;
    const trimmedEmail = email.trim();
    if (!isValidEmail(trimmedEmail)) {
      setError(t('login.error.invalidEmail'));
      return;
    }
    if (password.trim() === '') {
      setError(t('login.error.passwordRequired'));
      return;
    }
    setSubmitting(true);
    setError(null);
    try {
      const reply = await requireAppBridge().auth.login({ email: trimmedEmail, password });
      if (!shownRef.current) return;
      if (!reply.ok) {
        setError(formatIpcError(reply.error, { t }));
      } else {
        await rememberLoginIdentity(trimmedEmail);
        await onLoginSuccess(reply.data);
      }
    } catch {
      if (shownRef.current) setError(t('login.error.requestFailed'));
    } finally {
      if (shownRef.current) setSubmitting(false);
    }
  };

  const invalid = error !== null;
  return (
    <main className="app-screen app-screen--login auth-screen login-screen" aria-label={t('login.page.aria')}>
      <div className="auth-screen__shell">
        <img className="login-logo" src={logo} alt={t('login.logo.alt')} draggable={false} />
        <p className="auth-subtitle login-subtitle">{t('login.subtitle')}</p>
        <form className="auth-form" noValidate onSubmit={(event) => void submit(event)}>
          <AuthField id="login-email" label={t('login.email.label')}>
            <IconInput
              id="login-email"
              icon="envelope"
              type="email"
              autoComplete="email"
              placeholder={t('login.email.placeholder')}
              value={email}
              invalid={invalid}
              disabled={submitting}
              onChange={(value) => {
                setEmail(value);
                setError(null);
              }}
            />
          </AuthField>
          <AuthField id="login-password" label={t('login.password.label')}>
            <PasswordInput
              id="login-password"
              autoComplete="current-password"
              placeholder={t('login.password.placeholder')}
              value={password}
              invalid={invalid}
              disabled={submitting}
              onChange={(value) => {
                setPassword(value);
                setError(null);
              }}
            />
          </AuthField>
          <button
            type="button"
            className="auth-link-button login-forgot-button"
            disabled={submitting}
            onClick={onNavigateToForgotPassword}
          >
            {t('login.forgotPassword')}
          </button>
          <SubmitButton
            className="login-button"
            submitting={submitting}
            label={t('login.submit')}
            submittingLabel={t('login.submittingSrOnly')}
          />
          <button
            type="button"
            className="auth-link-button login-register-button"
            disabled={submitting}
            onClick={onNavigateToRegister}
          >
            {t('login.register')}
          </button>
        </form>
      </div>
      {error !== null ? (
        <ErrorNotice title={t('login.error.noticeTitle')} description={error} onDismiss={() => setError(null)} />
      ) : null}
    </main>
  );
}
