import { useEffect, useMemo, useRef } from 'react';
import { AppTopBar } from '../../components/AppTopBar';
import { PageState } from '../../components/PageState';
import { ProductCard } from '../../components/ProductCard';
import { useI18n } from '../../i18n/I18nProvider';
import { Icon } from '../../icons/Icon';
import type { ServicePackage } from '../../selection/useSelectionState';
import { useLatestCallback } from '../useLatestCallback';
import './packages.css';

export type ProductsScreenProps = {
  packages: readonly ServicePackage[];
  productCatalog: readonly unknown[];
  // Null when no package is selected.
  selectedPackageIndex: number | null;
  onSelectPackage: (index: number) => void;
  onBack: () => void;
  onOpenStore: () => void;
};

export function ProductsScreen({
  packages,
  productCatalog,
  selectedPackageIndex,
  onSelectPackage,
  onBack,
  onOpenStore,
}: ProductsScreenProps) {
  const { t } = useI18n();
  const activeCardRef = useRef<HTMLButtonElement | null>(null);
  const broughtIntoViewRef = useRef(false);
  const selectPackage = useLatestCallback(onSelectPackage);
  const handlers = useMemo(() => packages.map((_, index) => () => selectPackage(index)), [packages, selectPackage]);

  // Once per visit, like the node list.
  useEffect(() => {
    if (broughtIntoViewRef.current) return;
    const card = activeCardRef.current;
    if (!card) return;
    broughtIntoViewRef.current = true;
    card.scrollIntoView({ block: 'center', inline: 'nearest' });
    card.focus({ preventScroll: true });
  }, [packages, selectedPackageIndex]);

  return (
    <main className="app-screen products-screen" aria-label={t('products.page.aria')}>
      <div className="app-topbar-shell">
        <AppTopBar
          className="products-header"
          title={t('products.title')}
          backLabel={t('products.back.aria')}
          onBack={onBack}
          right={
            <button
              type="button"
              className="app-topbar-action products-store-button"
              aria-label={t('products.store.aria')}
              onClick={onOpenStore}
            >
              <Icon name="cart-shopping" className="app-topbar-icon" />
            </button>
          }
        />
        <div className="app-screen__body">
          <div className="products-list" role="list" aria-label={t('products.list.aria')}>
            {packages.length === 0 ? (
              <PageState
                className="page-state page-state--compact"
                icon={<Icon name="box-open" className="page-state-icon" />}
                title={t('products.empty.title')}
                hint={t('products.empty.hint')}
              />
            ) : (
              packages.map((pkg, index) => {
                const active = index === selectedPackageIndex;
                return (
                  <div key={index} role="listitem" className="products-list-item">
                    <ProductCard
                      pkg={pkg}
                      productCatalog={productCatalog}
                      isActive={active}
                      className="products-row"
                      onClick={handlers[index]}
                      buttonRef={active ? activeCardRef : undefined}
                    />
                  </div>
                );
              })
            )}
          </div>
        </div>
      </div>
    </main>
  );
}
