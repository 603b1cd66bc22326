import { useEffect } from 'react';
import { settingsDefaults } from '../config/brandConfig';
import type { MessageKey } from '../i18n/messages';
import type { TranslateFn } from '../i18n/translate';
import type { NodeRecord } from '../nodes/buildNodeList';
import { useSettings } from '../settings/SettingsProvider';
import { toTrimmedText } from '../shared/values';
import { stopDiscordPresence, syncDiscordPresence } from './discordPresence';

export type DiscordPresenceFeed = {
  vpnState: string;
  selectedModeKey: string;
  selectedNode: NodeRecord | null;
  selectedNodeId: string | null;
  connectedAtMs: number | null;
  affiliateInviteUrl: string | null;
  t: TranslateFn;
};

// On, off, or unknown (null) while the settings are still being read.
function usePresenceSwitch(): boolean | null {
  const { settings, initialReadThrew } = useSettings();
  if (settings) return settings.discordPresenceEnabled;
  return initialReadThrew === true ? settingsDefaults.discordPresenceEnabled : null;
}

function subtitleOf(
  modeKey: string,
  node: NodeRecord | null,
  nodeId: string | null,
  t: TranslateFn,
): string {
  if (modeKey === 'mode.smart') return t('discordPresence.autoNode');
  if (modeKey === 'mode.split' || modeKey === 'mode.global') {
    const name = toTrimmedText(node?.name) ?? toTrimmedText(nodeId);
    if (name !== null) return t('discordPresence.node', { node: name });
  }
  return t('discordPresence.noNode');
}

// Publishes the VPN's state as the Discord activity whenever any of its parts changes, and
// withdraws it when the switch goes off or the page's state container goes away.
export function useDiscordPresenceFeed({
  vpnState,
  selectedModeKey,
  selectedNode,
  selectedNodeId,
  connectedAtMs,
  affiliateInviteUrl,
  t,
}: DiscordPresenceFeed): void {
  const enabled = usePresenceSwitch();

  useEffect(() => {
    if (enabled === null) return;
    if (!enabled) {
      void stopDiscordPresence();
      return;
    }
    const status = t(
      vpnState === 'connected' || vpnState === 'connecting'
        ? 'discordPresence.status.on'
        : 'discordPresence.status.off',
    );
    const mode = t(`home.mode.${selectedModeKey.replace(/^mode\./, '')}` as MessageKey);
    void syncDiscordPresence({
      state: vpnState,
      titleText: t('discordPresence.title', { mode, status }),
      subtitleText: subtitleOf(selectedModeKey, selectedNode, selectedNodeId, t),
      websiteButtonText: t('discordPresence.button.website'),
      registerButtonText: t('discordPresence.button.register'),
      affiliateInviteUrl,
      connectedAtMs,
    });
  }, [enabled, vpnState, selectedModeKey, selectedNode, selectedNodeId, connectedAtMs, affiliateInviteUrl, t]);

  useEffect(
    () => () => {
      void stopDiscordPresence();
    },
    [],
  );
}
