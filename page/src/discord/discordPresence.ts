import { appBridge, type IpcInvokeResponse } from '../bridge/createAppBridge';
import { getRuntimeAppConfig } from '../app/runtimeConfig';
import { toHttpUrl, toTrimmedText } from '../shared/values';

export type DiscordActivityInput = {
  state: string;
  titleText: string;
  subtitleText: string;
  websiteButtonText: string;
  registerButtonText: string;
  affiliateInviteUrl: string | null;
  connectedAtMs: number | null;
};

type ActivityButton = { label: string; url: string };

type Activity = {
  details: string;
  state: string;
  buttons?: ActivityButton[];
  timestamps?: { start: number };
};

// Page-wide: one chain of requests in feeding order, and the last activity the back end took.
let sendChain: Promise<void> = Promise.resolve();
let lastSentKey: string | null = null;

function enqueue(step: () => Promise<void>): Promise<void> {
  sendChain = sendChain.then(step).catch((failure: unknown) => {
    // Forgetting the key makes the next feeding send the same activity again.
    lastSentKey = null;
    console.warn('[discord-presence] Failed to sync Discord activity', failure);
  });
  return sendChain;
}

function failIfError(reply: IpcInvokeResponse): void {
  if (!reply.ok) throw new Error(reply.error?.message ?? 'Unknown error');
}

export function buildDiscordActivity(
  input: DiscordActivityInput,
  homePageUrl: string | null,
  affiliateInviteUrl: string | null,
  now: number,
): Activity {
  const activity: Activity = { details: input.titleText, state: input.subtitleText };
  const buttons: ActivityButton[] = [];
  if (homePageUrl) buttons.push({ label: input.websiteButtonText, url: homePageUrl });
  if (affiliateInviteUrl) buttons.push({ label: input.registerButtonText, url: affiliateInviteUrl });
  if (buttons.length > 0) activity.buttons = buttons;
  if (input.state === 'connected') {
    const start = input.connectedAtMs;
    activity.timestamps = {
      start: typeof start === 'number' && Number.isFinite(start) && start !== 0 ? start : now,
    };
  }
  return activity;
}

// Queues a publication of the activity; an unchanged activity sends nothing.
export function syncDiscordPresence(input: DiscordActivityInput): Promise<void> {
  return enqueue(async () => {
    const config = getRuntimeAppConfig();
    const applicationId = toTrimmedText(config.discordApplicationId) ?? '';
    if (applicationId === '') return;
    const homePageUrl = toHttpUrl(config.homePageUrl);
    const affiliateInviteUrl = toHttpUrl(input.affiliateInviteUrl);
    const key = JSON.stringify([
      input.state,
      input.titleText,
      input.subtitleText,
      input.websiteButtonText,
      input.registerButtonText,
      homePageUrl,
      affiliateInviteUrl,
      input.connectedAtMs,
    ]);
    if (key === lastSentKey) return;
    const activity = buildDiscordActivity(input, homePageUrl, affiliateInviteUrl, Date.now());
    failIfError(
      await appBridge().discord.syncPresence({ applicationId, activityJson: JSON.stringify(activity) }),
    );
    lastSentKey = key;
  });
}

// Queues a withdrawal; it is sent even when the configuration has no Discord application.
export function stopDiscordPresence(): Promise<void> {
  return enqueue(async () => {
    lastSentKey = null;
    failIfError(await appBridge().discord.stop());
  });
}
