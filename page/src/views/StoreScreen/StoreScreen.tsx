import { useState, type RefObject } from 'react';
import { AppTopBar } from '../../components/AppTopBar';
import { ErrorNotice } from '../../components/ErrorNotice';
import { openAccountPage } from '../../components/openAccountPage';
import { PageState } from '../../components/PageState';
import { useI18n } from '../../i18n/I18nProvider';
import { Icon } from '../../icons/Icon';
import { sanitizeStoreHtml } from './sanitizeStoreHtml';
import { storeProductView } from './storeProduct';
import '../ProductsScreen/packages.css';

export type StoreScreenProps = {
  products: readonly unknown[];
  isLoading: boolean;
  errorMessage: string | null;
  onRetry: () => void;
  onBack: () => void;
  isMountedRef: RefObject<boolean>;
};

export function StoreScreen({ products, isLoading, errorMessage, onRetry, onBack, isMountedRef }: StoreScreenProps) {
  const { t, locale } = useI18n();
  const [orderingPid, setOrderingPid] = useState<number | null>(null);
  const [orderError, setOrderError] = useState<string | null>(null);

  const order = async (pid: number | null) => {
    if (pid === null || !Number.isFinite(pid)) return;
    setOrderingPid(pid);
    const failure = await openAccountPage(`cart.php?a=add&pid=${pid}`, t);
    if (!isMountedRef.current) return;
    if (failure !== null) setOrderError(failure);
    // A later click on another product owns the spinner now.
    setOrderingPid((current) => (current === pid ? null : current));
  };

  let body;
  if (isLoading) {
    body = (
      <PageState
        className="page-state"
        icon={<span className="loading-spinner loading-spinner--thick store-loading-spinner" aria-hidden="true" />}
        hint={t('store.loading.text')}
        ariaLabel={t('store.loading.aria')}
      />
    );
  } else if (errorMessage !== null) {
    body = (
      <PageState
        className="page-state"
        icon={<Icon name="triangle-exclamation" className="page-state-icon page-state-icon--warning" />}
        title={t('store.error.title')}
        hint={errorMessage}
      >
        <button type="button" className="store-retry-button" onClick={onRetry}>
          {t('store.error.retry')}
        </button>
      </PageState>
    );
  } else if (products.length === 0) {
    body = (
      <PageState
        className="page-state"
        icon={<Icon name="box-open" className="page-state-icon" />}
        title={t('store.empty.title')}
        hint={t('store.empty.text')}
      />
    );
  } else {
    body = (
      <div className="store-list" role="list" aria-label={t('store.list.aria')}>
        {products.map((product, index) => {
          const view = storeProductView(product, locale, t);
          const ordering = view.pid !== null && view.pid === orderingPid;
          return (
            <div key={view.pid ?? `index-${index}`} role="listitem" className="store-list-item">
              <article className="store-card card-shell" aria-label={t('store.product.aria', { name: view.name })}>
                <h2 className="store-card__name">{view.name}</h2>
                <div
                  className="store-card__description"
                  dangerouslySetInnerHTML={{ __html: sanitizeStoreHtml(view.descriptionHtml) }}
                />
                <footer className="store-card__footer">
                  {view.priceText !== null ? (
                    <span className="store-card__price">{view.priceText}</span>
                  ) : (
                    <span className="store-card__price store-card__price--empty" aria-hidden="true" />
                  )}
                  <button
                    type="button"
                    className="store-order-button"
                    aria-label={t(ordering ? 'store.order.loadingAria' : 'store.order.aria')}
                    disabled={ordering}
                    onClick={() => void order(view.pid)}
                  >
                    {ordering ? <span className="loading-spinner" aria-hidden="true" /> : t('store.order.button')}
                  </button>
                </footer>
              </article>
            </div>
          );
        })}
      </div>
    );
  }

  return (
    <main className="app-screen store-screen" aria-label={t('store.page.aria')}>
      <div className="app-topbar-shell">
        <AppTopBar
          className="store-header"
          title={t('store.title')}
          backLabel={t('store.back.aria')}
          onBack={onBack}
          right={<span className="app-topbar-spacer" aria-hidden="true" />}
        />
        <div className="app-screen__body store-body">{body}</div>
      </div>
      {orderError !== null && (
        <ErrorNotice title={t('common.error.noticeTitle')} description={orderError} onDismiss={() => setOrderError(null)} />
      )}
    </main>
  );
}
