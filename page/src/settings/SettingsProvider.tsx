import {
  createContext,
  useContext,
  useMemo,
  useState,
  useSyncExternalStore,
  type ReactNode,
} from 'react';
import { appBridge } from '../bridge/createAppBridge';
import type { UserSettings } from '../config/validateSettingsDefaults';
import { createSettingsStore, type SettingsStore } from './createSettingsStore';

export type SettingsContextValue = {
  settings: UserSettings | null;
  hasLoaded: boolean;
  initialReadThrew: boolean | null;
  getSettings: SettingsStore['getSettings'];
  refreshSettings: SettingsStore['refreshSettings'];
  updateSettings: SettingsStore['updateSettings'];
};

const SettingsContext = createContext<SettingsContextValue | null>(null);

// Holds the one settings store of the page. It reads nothing by itself: the first read is asked
// for by whoever needs the record first.
export function SettingsProvider({ children }: { children: ReactNode }) {
  const [store] = useState(() =>
    createSettingsStore({
      get: () => appBridge().settings.get(),
      set: (patch) => appBridge().settings.set(patch),
    }),
  );
  const snapshot = useSyncExternalStore(store.subscribe, store.getSnapshot);
  const value = useMemo<SettingsContextValue>(
    () => ({
      settings: snapshot.settings,
      hasLoaded: snapshot.hasLoaded,
      initialReadThrew: snapshot.initialReadThrew,
      getSettings: store.getSettings,
      refreshSettings: store.refreshSettings,
      updateSettings: store.updateSettings,
    }),
    [snapshot, store],
  );
  return <SettingsContext.Provider value={value}>{children}</SettingsContext.Provider>;
}

export function useSettings(): SettingsContextValue {
  const value = useContext(SettingsContext);
  if (!value) throw new Error('useSettings must be used within SettingsProvider');
  return value;
}
