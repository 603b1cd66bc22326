import { useCallback, useRef, useState, type RefObject } from 'react';
import { requireAppBridge } from '../bridge/createAppBridge';
import { formatIpcError } from '../i18n/formatIpcError';
import type { TranslateFn } from '../i18n/translate';

export type StoreBackView = 'home' | 'products';

export type StoreProducts = {
  isStoreLoading: boolean;
  loadStoreProducts: () => Promise<void>;
  openStore: (backView: StoreBackView) => Promise<void>;
  resetStoreState: () => void;
  storeBackView: StoreBackView;
  storeLoadErrorMessage: string | null;
  storeProducts: readonly unknown[];
};

export function useStoreProducts({ isMountedRef, t }: { isMountedRef: RefObject<boolean>; t: TranslateFn }): StoreProducts {
  const [storeProducts, setStoreProducts] = useState<readonly unknown[]>([]);
  const [isStoreLoading, setStoreLoading] = useState(false);
  const [storeLoadErrorMessage, setStoreLoadErrorMessage] = useState<string | null>(null);
  const [storeBackView, setStoreBackView] = useState<StoreBackView>('home');
  const loadRef = useRef<Promise<void> | null>(null);
  const tokenRef = useRef<object | null>(null);
  const tRef = useRef(t);
  tRef.current = t;

  const loadStoreProducts = useCallback(() => {
    if (loadRef.current) return loadRef.current;
    setStoreLoading(true);
    setStoreLoadErrorMessage(null);
    const token = {};
    tokenRef.current = token;
    const load = (async () => {
      let products: readonly unknown[] = [];
      let message: string | null = null;
      try {
        const reply = await requireAppBridge().product.list();
        if (reply.ok) {
          const listed = (reply.data as { products?: unknown } | null)?.products;
          products = Array.isArray(listed) ? listed : [];
        } else {
          message = formatIpcError(reply.error, { t: tRef.current });
        }
      } catch {
        message = tRef.current('app.error.loadProductsFailed');
      }
      // A reset while loading makes this load stale.
      if (tokenRef.current !== token || !isMountedRef.current) return;
      loadRef.current = null;
      setStoreProducts(products);
      setStoreLoadErrorMessage(message);
      setStoreLoading(false);
    })();
    loadRef.current = load;
    return load;
  }, [isMountedRef]);

  const openStore = useCallback(
    (backView: StoreBackView) => {
      setStoreBackView(backView);
      return loadStoreProducts();
    },
    [loadStoreProducts],
  );

  const resetStoreState = useCallback(() => {
    loadRef.current = null;
    tokenRef.current = null;
    setStoreProducts([]);
    setStoreLoading(false);
    setStoreLoadErrorMessage(null);
    setStoreBackView('home');
  }, []);

  return {
    isStoreLoading,
    loadStoreProducts,
    openStore,
    resetStoreState,
    storeBackView,
    storeLoadErrorMessage,
    storeProducts,
  };
}
