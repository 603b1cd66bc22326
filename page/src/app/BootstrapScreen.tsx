import { brandConfig } from '../config/brandConfig';
import { useI18n } from '../i18n/I18nProvider';

type BootstrapScreenProps = { failed: false } | { failed: true; onRetry: () => void };

// What the window shows while the remote configuration loads, or when it could not be loaded.
export function BootstrapScreen(props: BootstrapScreenProps) {
  const { t } = useI18n();
  return (
    <div className="app-bootstrap-screen">
      <div className="app-bootstrap-screen__content">
        <div className="app-bootstrap-screen__brand">{brandConfig.appName}</div>
        {props.failed ? (
          <>
            <p className="app-bootstrap-screen__message">{t('app.bootstrap.fetchConfigFailed')}</p>
            <button type="button" className="app-bootstrap-screen__retry-button" onClick={props.onRetry}>
              {t('app.bootstrap.retry')}
            </button>
          </>
        ) : (
          <>
            <span className="loading-spinner app-bootstrap-screen__spinner" aria-hidden="true" />
            <p className="app-bootstrap-screen__message" role="status">
              {t('app.bootstrap.fetchingConfig')}
            </p>
          </>
        )}
      </div>
    </div>
  );
}
