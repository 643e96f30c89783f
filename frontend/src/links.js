// Addresses fixed at build time. Set VITE_FEEDBACK_URL, VITE_COMMUNITY_URL or
// VITE_WEBSITE_URL in the environment of `vite build` to point a build elsewhere.
const env = import.meta.env ?? {}

export const FEEDBACK_URL = env.VITE_FEEDBACK_URL || 'https://accounts.orlith.norvane.com/feedback'
export const COMMUNITY_URL = env.VITE_COMMUNITY_URL || 'https://discord.gg/orlith'
export const WEBSITE_URL = env.VITE_WEBSITE_URL || 'https://orlith.norvane.com'
