import { useEffect, useRef, useState, type FormEvent } from 'react';
import { requireAppBridge } from '../../bridge/createAppBridge';
import { ErrorNotice } from '../../components/ErrorNotice';
import { formatIpcError } from '../../i18n/formatIpcError';
import { useI18n } from '../../i18n/I18nProvider';
import type { MessageKey } from '../../i18n/messages';
import { Icon } from '../../icons/Icon';
import { AuthField, IconInput } from '../auth/AuthField';
import { isValidEmail } from '../auth/isValidEmail';
import { SubmitButton } from '../auth/SubmitButton';

export type ForgotPasswordScreenProps = {
  onBack: () => void;
  onDone: (email: string) => void;
};

export function ForgotPasswordScreen({ onBack, onDone }: ForgotPasswordScreenProps) {
  const { t } = useI18n();
  const [email, setEmail] = useState('');
  const [fieldError, setFieldError] = useState<MessageKey | null>(null);
  const [requestError, setRequestError] = useState<string | null>(null);
  const [submitting, setSubmitting] = useState(false);
  const [succeeded, setSucceeded] = useState(false);
  const shownRef = useRef(false);
  useEffect(() => {
    shownRef.current = true;
    return () => {
      shownRef.current = false;
    };
  }, []);

  const submit = async (event: FormEvent) => {
    event.preventDefault();
    if (submitting) return;
    const trimmed = email.trim();
    if (trimmed === '') {
      setFieldError('forgotPassword.error.emailRequired');
      return;
    }
    if (!isValidEmail(trimmed)) {
      setFieldError('forgotPassword.error.invalidEmail');
      return;
    }
    setSubmitting(true);
    setFieldError(null);
    setRequestError(null);
    try {
      const reply = await requireAppBridge().auth.requestPasswordReset({ email: trimmed });
      if (!shownRef.current) return;
      if (!reply.ok) {
        setRequestError(formatIpcError(reply.error, { t }));
      } else {
        setEmail(trimmed);
        setSucceeded(true);
      }
    } catch {
      if (shownRef.current) setRequestError(t('forgotPassword.error.requestFailed'));
    } finally {
      if (shownRef.current) setSubmitting(false);
    }
  };

  return (
    <main
      className="app-screen app-screen--login auth-screen forgot-password-screen"
      aria-label={t('forgotPassword.page.aria')}
    >
      {succeeded ? (
        <div className="auth-screen__shell">
          <div className="auth-icon-badge auth-icon-badge--success" aria-hidden="true">
            <Icon name="check" />
          </div>
          <div className="auth-heading">
            <h1 className="auth-title">{t('forgotPassword.success.title')}</h1>
            <p className="auth-subtitle">{t('forgotPassword.success.desc')}</p>
            <p className="forgot-password-email">{email}</p>
          </div>
          <button type="button" className="login-button" onClick={() => onDone(email)}>
            {t('forgotPassword.backToLogin')}
          </button>
        </div>
      ) : (
        <div className="auth-screen__shell">
          <div className="auth-icon-badge" aria-hidden="true">
            <Icon name="key" />
          </div>
          <div className="auth-heading">
            <h1 className="auth-title">{t('forgotPassword.title')}</h1>
            <p className="auth-subtitle">{t('forgotPassword.desc')}</p>
          </div>
          <form className="auth-form" noValidate onSubmit={(event) => void submit(event)}>
            <AuthField
              id="forgot-password-email"
              label={t('forgotPassword.email.label')}
              error={fieldError === null ? null : t(fieldError)}
            >
              <IconInput
                id="forgot-password-email"
                icon="envelope"
                type="email"
                autoComplete="email"
                placeholder={t('forgotPassword.email.placeholder')}
                value={email}
                invalid={fieldError !== null}
                disabled={submitting}
                describedBy={fieldError === null ? undefined : 'forgot-password-email-error'}
                onChange={(value) => {
                  setEmail(value);
                  setFieldError(null);
                }}
              />
            </AuthField>
            <SubmitButton
              className="login-button"
              submitting={submitting}
              label={t('forgotPassword.submit')}
              submittingLabel={t('forgotPassword.submittingSrOnly')}
            />
            <button type="button" className="auth-link-button auth-back-button" disabled={submitting} onClick={onBack}>
              <Icon name="chevron-left" />
              <span>{t('forgotPassword.backToLogin')}</span>
            </button>
          </form>
        </div>
      )}
      {requestError !== null ? (
        <ErrorNotice
          title={t('forgotPassword.error.noticeTitle')}
          description={requestError}
          onDismiss={() => setRequestError(null)}
        />
      ) : null}
    </main>
  );
}
