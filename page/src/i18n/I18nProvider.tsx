import {
  createContext,
  useCallback,
  useContext,
  useEffect,
  useLayoutEffect,
  useMemo,
  useRef,
  useState,
  type ReactNode,
} from 'react';
import { useSettings } from '../settings/SettingsProvider';
import { dictionaryCache, type DictionaryCache } from './dictionaries';
import { DEFAULT_LOCALE, resolveLocale, type Locale } from './locale';
import { EN_MESSAGES, type Messages } from './messages';
import { translate, type TranslateFn } from './translate';

export type I18nContextValue = {
  locale: Locale;
  setLocale: (value: unknown) => void;
  t: TranslateFn;
};

const I18nContext = createContext<I18nContextValue | null>(null);

function startLocale(): Locale {
  const preferred = typeof navigator === 'undefined' ? undefined : navigator.language;
  return resolveLocale(preferred) ?? DEFAULT_LOCALE;
}

type I18nProviderProps = {
  children: ReactNode;
  // The page's own cache unless a test hands in one with importers it controls.
  dictionaries?: DictionaryCache;
};

// The locale follows the settings record; until one arrives, the webview's preferred language.
// The texts change only once the new locale's dictionary has arrived.
export function I18nProvider({ children, dictionaries = dictionaryCache }: I18nProviderProps) {
  const { settings } = useSettings();
  const [locale, setLocaleState] = useState(startLocale);
  const [messages, setMessages] = useState<Messages>(
    () => dictionaries.peek(locale) ?? EN_MESSAGES,
  );
  const localeRef = useRef(locale);

  const setLocale = useCallback(
    (value: unknown) => {
      const next = resolveLocale(value) ?? localeRef.current;
      if (next === localeRef.current) return;
      localeRef.current = next;
      setLocaleState(next);
      const ready = dictionaries.peek(next);
      if (ready) setMessages(ready);
    },
    [dictionaries],
  );

  useLayoutEffect(() => {
    document.documentElement.setAttribute('lang', locale);
  }, [locale]);

  useEffect(() => {
    const ready = dictionaries.peek(locale);
    if (ready) {
      setMessages(ready);
      return undefined;
    }
    // A newer locale or an unmount makes this load's result stale.
    let current = true;
    dictionaries.load(locale).then(
      (loaded) => {
        if (current) setMessages(loaded);
      },
      () => {
        if (current) setMessages(EN_MESSAGES);
      },
    );
    return () => {
      current = false;
    };
  }, [locale, dictionaries]);

  useEffect(() => {
    if (settings) setLocale(settings.language);
  }, [settings, setLocale]);

  const value = useMemo<I18nContextValue>(
    () => ({ locale, setLocale, t: (key, params) => translate(messages, key, params) }),
    [locale, messages, setLocale],
  );
  return <I18nContext.Provider value={value}>{children}</I18nContext.Provider>;
}

export function useI18n(): I18nContextValue {
  const value = useContext(I18nContext);
  if (!value) throw new Error('useI18n must be used within I18nProvider');
  return value;
}
