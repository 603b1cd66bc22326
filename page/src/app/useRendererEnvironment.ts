import { useEffect, useMemo, useRef, useState, type RefObject } from 'react';
import { brandConfig } from '../config/brandConfig';
import type { TranslateFn } from '../i18n/translate';
import { useSettings } from '../settings/SettingsProvider';
import { applyTheme, themeColorOf } from '../settings/theme';

export type NodeListFallbackText = { unnamedNode: string; noTag: string; other: string };

export type RendererEnvironment = {
  isMountedRef: RefObject<boolean>;
  isRendererVisible: boolean;
  nodeListFallbackText: NodeListFallbackText;
};

function documentVisible(): boolean {
  return document.visibilityState === 'visible';
}

export function useRendererEnvironment({ t }: { t: TranslateFn }): RendererEnvironment {
  const { settings, getSettings } = useSettings();
  const isMountedRef = useRef(false);
  const [isRendererVisible, setRendererVisible] = useState(documentVisible);

  useEffect(() => {
    isMountedRef.current = true;
    document.title = brandConfig.appName;
    getSettings().catch(() => {});
    const onVisibility = () => setRendererVisible(documentVisible());
    onVisibility();
    document.addEventListener('visibilitychange', onVisibility);
    return () => {
      isMountedRef.current = false;
      document.removeEventListener('visibilitychange', onVisibility);
    };
  }, [getSettings]);

  useEffect(() => {
    if (settings) applyTheme(themeColorOf(settings.themeColor), settings.theme);
  }, [settings]);

  const nodeListFallbackText = useMemo<NodeListFallbackText>(
    () => ({ unnamedNode: t('node.unnamed'), noTag: t('node.noTag'), other: t('node.dynamic.other') }),
    [t],
  );
  return { isMountedRef, isRendererVisible, nodeListFallbackText };
}
