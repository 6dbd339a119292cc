int orvanel_placeholder;
